/*
 * Checks the prompt notes at two levels. Two tests compare complete notes with text files stored
 * beside the tests, which catches any change of wording or spacing. The others run tables of small
 * JSON inputs through one function each and look at the parts that vary, with the fixed text
 * around them used as an anchor. The inputs include members of the wrong type, since the notes
 * must be built for those too.
 */
#include "app-core/turn_texts/prompt_notes.h"

#include "common/testing/json_text.h"
#include "common/testing/source_file.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace brackmoor::core {
namespace {

using common::testing::parse;

// A note as written down beside the tests, byte for byte.
std::string golden_note(const char* name) {
  // The path is derived from this source file, so the data folder has to stay next to it. Binary
  // mode keeps line endings from being translated.
  const auto path = common::testing::source_file(__FILE__).parent_path() / "data" / name;
  std::ifstream in(path, std::ios::binary);
  // An EXPECT and not an ASSERT, because ASSERT returns without a value and so cannot be used in a
  // function that returns a string. If the file cannot be opened, the path is reported and the
  // text read is empty.
  EXPECT_TRUE(in) << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(PromptNotes, BaseInstructionsMatchTheirWrittenText) {
  // The 7 among the tools is there to be skipped; the written text lists only the three names.
  const bj::value host = parse(R"({"os":"Debian GNU/Linux","version":"12","architecture":"x86_64","shell":"/bin/bash",)"
                               R"("tools":["git","node",7,"python3"]})");
  EXPECT_EQ(build_base_instructions(host, "Quill", "Ada", "Site", "/srv/site", "workspace"),
            golden_note("base_instructions.txt"));
}

TEST(PromptNotes, MultiModelNoteMatchesItsWrittenText) {
  // The subagent job comes first but has another mode, so job-7 is the one described. job-9 also
  // matches and is still running, yet it stands later and must not be chosen. Because job-7 is
  // completed, the line includes the hint about worker_wait.
  const bj::value jobs = parse(R"([{"mode":"subagent","id":"job-1","name":"Scan","status":"completed"},)"
                               R"({"mode":"multi-model","id":"job-7","name":"Fix parser","status":"completed"},)"
                               R"({"mode":"multi-model","id":"job-9","name":"Older","status":"running"}])");
  const bj::value selection = parse(R"({"provider":"OpenRouter","model":"gpt-5-codex","effort":"high"})");
  EXPECT_EQ(format_multi_model_note(selection, format_worker_line(jobs.as_array())),
            golden_note("multi_model_note.txt"));
}

TEST(PromptNotes, TheSecondaryModelIsNamedFromTheTextMembersOfTheSelection) {
  // Ends with the opening parenthesis, so that what follows it is exactly the part built from the
  // selection.
  const std::string_view lead =
      "\nMulti-Model Mode is on for this chat. You are the Madame (Primary supervisor); the "
      "Slave (Secondary implementation worker) (";
  struct Case {
    const char* selection;
    const char* named;
  };
  // An empty effort and a numeric one both leave out the whole clause, comma included. A missing
  // model or provider leaves its place empty but keeps the word "via" and its spaces.
  const Case cases[] = {
      {R"({"provider":"Ollama","model":"qwen3","effort":""})", "qwen3 via Ollama)"},
      {R"({"provider":"Ollama","model":"qwen3","effort":5})", "qwen3 via Ollama)"},
      {R"({"provider":1,"model":null,"effort":"low"})", " via , low effort)"},
      {R"("not a selection")", " via )"},
  };
  for (const Case& c : cases) {
    const std::string note = format_multi_model_note(parse(c.selection), "W.");
    // An ASSERT because the next check cuts the note at the length of the lead, which only makes
    // sense if the lead is there.
    ASSERT_TRUE(note.starts_with(lead)) << c.selection;
    EXPECT_TRUE(note.substr(lead.size()).starts_with(std::string(c.named) + " is selected by the host."))
        << c.selection;
    // Shows the single space before the worker line and the line break after it.
    EXPECT_TRUE(note.ends_with("returns concise reports. W.\n")) << c.selection;
  }
}

TEST(PromptNotes, HostEnvironmentNoteFillsUnknownAndMissingMembers) {
  // The fixed end of the note, the same in each case; only the opening depends on the host.
  const std::string_view rest =
      " These are availability checks, not permission grants or guarantees that project dependencies are "
      "installed. Choose commands and path syntax for this OS. Verify project-specific tools before using them; "
      "do not assume a package manager, Python alias, Bash, or Windows command exists.";
  struct Case {
    const char* environment;
    const char* opening;
  };
  // An empty "os" stays empty and leaves two spaces in a row, whereas a numeric one becomes
  // "unknown". A tools member that is a text and not an array counts as no tools. Two empty tool
  // names still count as detected and leave only the separator between them.
  const Case cases[] = {
      {R"({"os":"linux","version":"6.1","architecture":"x86_64","shell":"/bin/zsh","tools":["git","rg"]})",
       "Host environment for project tools: linux 6.1, x86_64. Shell: /bin/zsh. Detected commands on this host's "
       "PATH: git, rg."},
      {R"({"version":"6.1","architecture":"x86_64","shell":"/bin/sh","tools":["git"]})",
       "Host environment for project tools: unknown 6.1, x86_64. Shell: /bin/sh. Detected commands on this host's "
       "PATH: git."},
      {R"({"os":"","tools":[1,null,{"name":"git"}]})",
       "Host environment for project tools:  , . Shell: . Detected commands on this host's PATH: none detected."},
      {R"({"os":7,"version":12,"tools":"git"})",
       "Host environment for project tools: unknown , . Shell: . Detected commands on this host's PATH: none "
       "detected."},
      {R"({"os":"linux","tools":["",""]})",
       "Host environment for project tools: linux , . Shell: . Detected commands on this host's PATH: , ."},
      {"null",
       "Host environment for project tools: unknown , . Shell: . Detected commands on this host's PATH: none "
       "detected."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_host_environment(parse(c.environment)), std::string(c.opening) + std::string(rest))
        << c.environment;
  }
}

TEST(PromptNotes, AssistantNoteNamesTheAssistantAndAChosenUserName) {
  // Spans the join of the first two care lines, so it also checks that they are separated by one
  // line break and the note by a blank line.
  const std::string_view care_opening =
      "\n\nMeet the person behind the project with care, patience, curiosity, "
      "and respect.\nToday is not the destination.";
  struct Case {
    const char* assistant;
    const char* user;
    const char* opening;
  };
  // "You" is treated as no chosen name but "you" is used, since the comparison respects case. "Ada
  // {name}" must keep its braces, which shows that an inserted name is not read as a template
  // again.
  const Case cases[] = {
      {"Quill", "", "You are Quill, a coding assistant in Wrenhollow."},
      {"", "", "You are Assistant, a coding assistant in Wrenhollow."},
      {"Quill", "You", "You are Quill, a coding assistant in Wrenhollow."},
      {"Quill", "you",
       "You are Quill, a coding assistant in Wrenhollow. The user has chosen the name you. Use it naturally when "
       "appropriate, without repeating it in every reply."},
      {"", "Ada {name}",
       "You are Assistant, a coding assistant in Wrenhollow. The user has chosen the name Ada {name}. Use it "
       "naturally when appropriate, without repeating it in every reply."},
  };
  for (const Case& c : cases) {
    const std::string note = format_assistant_note(c.assistant, c.user);
    const std::string opening(c.opening);
    // Stops at the first mismatch and prints only the first 200 characters, as the whole note is
    // long.
    ASSERT_TRUE(note.starts_with(opening)) << note.substr(0, 200);
    EXPECT_TRUE(note.substr(opening.size()).starts_with(care_opening)) << c.assistant << "/" << c.user;
    EXPECT_TRUE(note.ends_with("this baseline of care and honesty remains present even when no bio is supplied."));
  }
}

TEST(PromptNotes, WorkerLineDescribesTheFirstMultiModelJob) {
  const std::string hint = " — call worker_wait with this ID to read its report if you have not reviewed it";
  struct Case {
    const char* jobs;
    std::string line;
  };
  // A mode in capitals, a bare text and a null are all passed over. "running" and "stopping" come
  // without the hint, and "failed" comes with it. The job w1 is described although the later w2 is
  // still running. In the last case id, name and status are all empty, which leaves two spaces
  // before the quotes and places the hint right after ": ".
  const Case cases[] = {
      {R"([])", "No secondary assignment has run in this chat yet."},
      {R"([{"mode":"subagent","id":"a","name":"A","status":"running"},{"mode":"Multi-Model","id":"b"},"text",null])",
       "No secondary assignment has run in this chat yet."},
      {R"([{"mode":"multi-model","id":"w1","name":"Parser","status":"running"}])",
       "Latest secondary assignment w1 “Parser”: running."},
      {R"([{"mode":"multi-model","id":"w1","name":"Parser","status":"stopping"}])",
       "Latest secondary assignment w1 “Parser”: stopping."},
      {R"([{"mode":"multi-model","id":"w1","name":"Parser","status":"failed"},)"
       R"({"mode":"multi-model","id":"w2","name":"Later","status":"running"}])",
       "Latest secondary assignment w1 “Parser”: failed" + hint + "."},
      {R"([{"mode":"multi-model","id":3,"name":null}])", "Latest secondary assignment  “”: " + hint + "."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_worker_line(parse(c.jobs).as_array()), c.line) << c.jobs;
  }
}

TEST(PromptNotes, PathFieldIsACopyOfThePathMember) {
  struct Case {
    const char* value;
    // Empty means that no field may be returned, while the text "null" means a field that holds
    // JSON null.
    std::optional<const char*> path;
  };
  const Case cases[] = {
      {R"({"path":"/srv/site/a.txt","other":1})", R"("/srv/site/a.txt")"},
      {R"({"path":null})", "null"},
      {R"({"path":{"deep":[1]}})", R"({"deep":[1]})"},
      {R"({"paths":"x"})", std::nullopt},
      {R"(["path"])", std::nullopt},
      {R"("path")", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto path = json_path_field(parse(c.value));
    // Must hold before the values are compared, since c.path is dereferenced below whenever a path
    // was returned.
    ASSERT_EQ(path.has_value(), c.path.has_value()) << c.value;
    if (path) {
      EXPECT_EQ(*path, parse(*c.path)) << c.value;
    }
  }
}

}  // namespace
}  // namespace brackmoor::core
