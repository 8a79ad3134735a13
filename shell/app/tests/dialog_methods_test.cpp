/*
 * Feeds literal JSON and text to the shell's dialog, memory and cursor helpers and compares what
 * they return, so no window opens and no real /proc file is read. Dialog arguments go through
 * parse first, while answers are turned into text with sorted keys, which keeps the comparisons
 * independent of the order in which members were added. The tests share no state and can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include <string>
#include <vector>

#include "common/json/json.h"
#include "shell/app/dialog_methods.h"
#include "shell/app/display_watcher.h"

namespace brackmoor::shell {
namespace {

boost::json::value parse(std::string_view text) { return common::json::parse(text).value(); }

TEST(FileDialogOptions, FiltersPropertiesAndDefaultsAreReadAsTheDialogNeedsThem) {
  struct Case {
    const char* name;
    const char* args;
    bool save;
    FileDialogOptions expected;
  };
  // In the filter case "Images" loses "*" and 3 but keeps png and jpg, while "All" had nothing but
  // "*" and goes away whole. An empty name stays empty; only a missing name or one that is not
  // text, such as 7, turns into "Files".
  const Case cases[] = {
      {"not an object", "[1]", false, {}},
      {"filters: stars, numbers and empty ones dropped, a missing name is Files",
       R"({"title":"Pick","defaultPath":"/tmp/x","filters":[
           {"name":"Images","extensions":["png","*",3,"jpg"]},{"name":"All","extensions":["*"]},
           {"extensions":["txt"]},{"name":"","extensions":["md"]},{"name":7,"extensions":["c"]},"x",{"name":"N"}]})",
       false,
       {FileDialogKind::OpenFile, "Pick", "/tmp/x",
        {{"Images", {"png", "jpg"}}, {"Files", {"txt"}}, {"", {"md"}}, {"Files", {"c"}}}}},
      {"a folder wins over several files",
       R"({"properties":["multiSelections","openDirectory"]})", false, {FileDialogKind::OpenFolder, {}, {}, {}}},
      {"several files", R"({"properties":["multiSelections"]})", false, {FileDialogKind::OpenFiles, {}, {}, {}}},
      {"properties match exactly", R"({"properties":["opendirectory","multiselections"],"title":5})", false, {}},
      {"save ignores the properties", R"({"properties":["openDirectory"]})", true, {FileDialogKind::Save, {}, {}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the whole options value, so a row also fails when a field it does not mention, such
    // as the title 5 that is not text, leaves its default.
    EXPECT_EQ(read_file_dialog_options(parse(c.args), c.save), c.expected);
  }
  // No chosen path is what marks a dialog as cancelled; filePath is then null rather than left
  // out. With several paths it repeats the first one.
  EXPECT_EQ(common::json::to_sorted_string(file_dialog_answer({})),
            R"({"canceled":true,"filePath":null,"filePaths":[]})");
  EXPECT_EQ(common::json::to_sorted_string(file_dialog_answer({"/a b", "/c"})),
            R"({"canceled":false,"filePath":"/a b","filePaths":["/a b","/c"]})");
}

TEST(OpenWithPath, OnlyAbsolutePathsWithoutControlCharactersAreOffered) {
  struct Case {
    const char* args;
    bool offered;
  };
  const Case cases[] = {
      {R"({"path":"/home/u/file name.txt"})", true},
      {R"({"path":"/does/not/exist"})", true},
      {R"({"path":"/ünïcode/ok"})", true},
      {R"({"path":"relative.txt"})", false},
      {R"({"path":"~/file"})", false},
      {R"({"path":""})", false},
      {R"({"path":"/a\tb"})", false},
      {R"({"path":"/a\u007fb"})", false},
      {R"({"path":"/a\u0085b"})", false},
      {R"({"path":"/a\u009fb"})", false},
      {R"({"path":5})", false},
      {R"({})", false},
      {R"("/x")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(open_with_path(parse(c.args)).has_value(), c.offered);
  }
}

TEST(MemoryFigures, ProcFilesGiveKibAndBytesAndTheSummaryOnlyForTrue) {
  // VmHWM and RssAnon surround the wanted VmRSS line, so a reader that took a neighbouring figure
  // would give 99 or 1.
  EXPECT_EQ(resident_kib_of_status("Name:\tx\nVmHWM:\t  99 kB\nVmRSS:\t    9765 kB\nRssAnon: 1 kB\n"), 9765u);
  EXPECT_EQ(resident_kib_of_status("Name:\tx\n"), std::nullopt);  // a kernel thread has none
  // The second figure is MemAvailable, not MemFree, and both are scaled from kB: 4000 becomes
  // 4096000 bytes. Lacking either line there is no pair at all.
  EXPECT_EQ(memory_of_meminfo("MemTotal:       16000 kB\nMemFree: 1 kB\nMemAvailable:    4000 kB\n"),
            (std::pair<std::uint64_t, std::uint64_t>{16000u * 1024, 4000u * 1024}));
  EXPECT_EQ(memory_of_meminfo("MemTotal: 1 kB\n"), std::nullopt);
  const std::vector<ProcessMemory> processes{{10, 9765}, {11, 1}};
  // Without the summary the answer is the bare array and the totals 5 and 1 appear nowhere; with
  // it the array moves under "processes".
  EXPECT_EQ(common::json::to_sorted_string(memory_answer(processes, false, 5, 1)),
            R"([{"memory":{"workingSetSize":9765},"pid":10},{"memory":{"workingSetSize":1},"pid":11}])");
  EXPECT_EQ(common::json::to_sorted_string(memory_answer({}, true, 2048, 1024)),
            R"({"hostTotal":2048,"hostUsed":1024,"processes":[]})");
  // More available than total reads as nothing used.
  EXPECT_EQ(common::json::to_sorted_string(memory_answer({}, true, 1024, 2048)),
            R"({"hostTotal":1024,"hostUsed":0,"processes":[]})");
}

TEST(CursorNotice, CoordinatesAreFloatsAndNotFiniteOnesNull) {
  EXPECT_EQ(common::json::to_sorted_string(cursor_notice(500, 200.5)),
            R"({"cursor":{"x":500.0,"y":200.5},"type":"screen"})");
  // JSON has no notation for NaN or infinity, so null keeps the notice parseable.
  EXPECT_EQ(common::json::to_sorted_string(cursor_notice(std::nan(""), INFINITY)),
            R"({"cursor":{"x":null,"y":null},"type":"screen"})");
}

}  // namespace
}  // namespace brackmoor::shell
