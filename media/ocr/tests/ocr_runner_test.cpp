// The runner end to end: Debian's tesseract reading drawn cards, the exact
// command line and environment a program gets, hostile programs and their
// answers, cancellation, an abandoned wait, close, and the refusals before
// any program starts. After every run no process of it may be left.
#include "media/ocr/ocr_runner.h"

#include "common/async/cancellation_token.h"
#include "common/async/run_until_cancelled.h"
#include "common/async/tests/support/async_test_support.h"
#include "common/testing/scoped_variable.h"
#include "media/ocr/tests/support/ocr_fixture.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brackmoor::media {
namespace {

namespace fs = std::filesystem;
using common::CoreError;
using common::Result;
using common::async::CancellationToken;
using common::async::Task;
using common::async::testing::eventually;
using common::async::testing::finish;
using common::async::testing::start_here;
using testing::group_gone;
using testing::kTsvHeaderLine;
using testing::OcrFolders;
using testing::print_command;

/// One word row of tesseract's table.
std::string word_row(std::string_view word, std::string_view line = "1") {
  // Twelve columns in the order of the header: level 5 marks a word, the fifth column is the line
  // number, the eleventh is the confidence 90 and the last is the word. Rows with different line
  // values end up on different lines of the text.
  return "5\t1\t1\t1\t" + std::string(line) + "\t1\t0\t0\t1\t1\t90\t" + std::string(word) + "\n";
}

/// A table of the word "Hi".
std::string hi_table() { return std::string(kTsvHeaderLine) + word_row("Hi"); }

/// A python3 program printing the header, one word row and `fill` more
/// bytes of its word, so that its output is exactly `size` bytes.
std::string sized_table_program(std::size_t size) {
  // The bytes that do not depend on the fill. The header is 83 bytes with its newline and the row
  // with an empty word 24, so fixed is 107 and 4 MiB leaves 4194304 - 107 = 4194197 fill bytes. A
  // size below fixed would wrap around, as the subtraction is unsigned.
  const std::size_t fixed = kTsvHeaderLine.size() + word_row("").size();
  // The doubled backslashes reach Python as \t and \n, since the shell leaves single-quoted text
  // alone, and Python turns them into the real bytes. The header and row spelled here must stay
  // equal to kTsvHeaderLine and word_row(""), or the size is off. exec puts Python in the place of
  // the shell, under the same process id.
  return "exec /usr/bin/python3 -c 'import sys; sys.stdout.buffer.write(b\""
         "level\\tpage_num\\tblock_num\\tpar_num\\tline_num\\tword_num\\tleft\\ttop\\twidth\\theight\\tconf\\ttext\\n"
         "5\\t1\\t1\\t1\\t1\\t1\\t0\\t0\\t1\\t1\\t90\\t\" + b\"x\" * " +
         std::to_string(size - fixed) + " + b\"\\n\")'";
}

/// The refusal a run answered, as "<kind>: <text>"; a run that succeeded
/// shows its text instead.
std::string failure(const Result<OcrOutput>& read) {
  // Cut to 200 bytes because a text here can be close to four mebibytes long.
  if (read) return "succeeded with: " + read->text.substr(0, 200);
  return testing::describe(read.error());
}

// Each test gets its own folders. The usual order is to install a program, make the runner, which
// creates the image folder, and only then to write a picture into it.
class OcrRunnerTest : public common::async::testing::AsyncTest {
 protected:
  // Members a killed program leaves come back to this process, as they do
  // to the engine, and are reaped by their group.
  void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  // The setting belongs to the whole process, so it is taken back for the tests that follow.
  void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }

  std::shared_ptr<OcrRunner> make_runner() {
    auto runner = OcrRunner::create(folders.resource_root(), folders.data_root(), runtime.blocking_pool());
    // Throws because ASSERT macros return without a value and so cannot be used in a function that
    // answers one; gtest reports the exception as a failure of the test.
    if (!runner) throw std::runtime_error(runner.error().text());
    return *runner;
  }

  /// A file in the image folder for programs that never read it.
  fs::path stand_in_picture() const {
    // Needs the image folder, so make_runner() has to come first. The content is no real image;
    // the checks before a run do not look into it.
    const fs::path path = folders.image_root() / "card.png";
    common::os::testing::write_plain(path, "png");
    return path;
  }

  Result<OcrOutput> recognize(OcrRunner& runner, const fs::path& image, CancellationToken scope = {}) {
    // Drives the coroutine to its end before returning, so the tests that need to act during a run
    // start it themselves inside a coroutine. The default scope is one that nobody cancels.
    return run(runner.recognize(image, std::move(scope)));
  }

  OcrFolders folders;
};

TEST_F(OcrRunnerTest, TesseractReadsHelloWorldFromADrawnCard) {
  folders.install_system_tesseract();
  auto runner = make_runner();
  const fs::path card = runner->image_root() / "hello.png";
  OcrFolders::draw_card(card, "Hello world");
  const auto read = recognize(*runner, card);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  // Looks for the words inside the text and does not compare it whole, so extra recognised
  // characters around them do not fail the test.
  EXPECT_NE(read->text.find("Hello world"), std::string::npos) << read->text;
  // An assertion and not an expectation, as the next lines read the value.
  ASSERT_TRUE(read->confidence.has_value());
  EXPECT_GE(*read->confidence, 0.0);
  EXPECT_LE(*read->confidence, 100.0);
  EXPECT_EQ(read->engine, "Tesseract 5 native (eng)");
}

TEST_F(OcrRunnerTest, TesseractFindsNothingOnABlankCard) {
  folders.install_system_tesseract();
  auto runner = make_runner();
  const fs::path card = runner->image_root() / "blank.png";
  OcrFolders::draw_card(card, "");
  const auto read = recognize(*runner, card);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  // A blank card is a success with an empty text and no confidence. It differs from a program that
  // prints nothing at all, which is refused for its missing header.
  EXPECT_EQ(read->text, "");
  EXPECT_EQ(read->confidence, std::nullopt);
  EXPECT_EQ(read->engine, "Tesseract 5 native (eng)");
}

// The program prints what it was given, one word a line: its arguments, its
// whole environment, where its input and error streams go, and its folder.
TEST_F(OcrRunnerTest, TheProgramGetsTheCommandLineAndOnlyTheNamedEnvironment) {
  // Each word gets its own line number, i + 1, so the parsed text comes back with one word on each
  // line and can be compared whole. Going through the real table format means the test needs no
  // second channel to see what the program was given.
  folders.install_program(
      "#!/usr/bin/python3\n"
      "import os, sys\n"
      "words = sys.argv + sorted(k + '=' + v for k, v in os.environ.items())\n"
      "words += [os.readlink('/proc/self/fd/0'), os.readlink('/proc/self/fd/2'), os.getcwd()]\n"
      "out = '" +
      std::string("level\\tpage_num\\tblock_num\\tpar_num\\tline_num\\tword_num\\tleft\\ttop\\twidth\\t"
                  "height\\tconf\\ttext\\n") +
      "'\n"
      "for i, w in enumerate(words): out += '5\\t1\\t1\\t1\\t%d\\t1\\t0\\t0\\t1\\t1\\t50\\t%s\\n' % (i + 1, w)\n"
      "sys.stdout.write(out)\n");
  auto runner = make_runner();
  const fs::path picture = stand_in_picture();
  // The run is asked for alias.png while the expected command names card.png: the program has to
  // get the resolved path and not the one the caller gave.
  fs::create_symlink("card.png", runner->image_root() / "alias.png");
  const fs::path executable = fs::canonical(folders.resource_root() / "bin" / "tesseract");
  const fs::path tessdata = fs::canonical(folders.resource_root() / "tessdata");
  // The first line is sys.argv[0]. For a script the kernel hands the interpreter the path that was
  // executed, so this shows the canonical path of the program.
  const std::string command = executable.string() + "\n" + fs::canonical(picture).string() + "\nstdout\n" +
                              "--tessdata-dir\n" + tessdata.string() + "\n-l\neng\n-c\ntessedit_create_tsv=1\n";
  // Input and error stream both lead to /dev/null, and the working folder is that of the test
  // process. The output stream is left out, as it is the pipe the table travels through.
  const std::string streams = "/dev/null\n/dev/null\n" + fs::current_path().string();

  // These three are set in the test process and must not show up in the program's text; a run that
  // passed on the whole environment would list them.
  const common::testing::ScopedVariable temp("TEMP", "/temp-of-windows");
  const common::testing::ScopedVariable tmp("TMP", "/tmp-of-windows");
  const common::testing::ScopedVariable system_root("SystemRoot", "C:\\Windows");
  {
    // Kept in a block of its own so that this value is gone again before the second run, which is
    // made without the variable.
    const common::testing::ScopedVariable tmpdir("TMPDIR", "/engine-temp");
    const auto read = recognize(*runner, runner->image_root() / "alias.png");
    ASSERT_TRUE(read.has_value()) << read.error().text();
    // The program sorts its variables by name, so LC_ALL, OMP_THREAD_LIMIT and TMPDIR come in a
    // fixed order whatever order they were passed in.
    EXPECT_EQ(read->text, command + "LC_ALL=C\nOMP_THREAD_LIMIT=1\nTMPDIR=/engine-temp\n" + streams);
    // Each row carries a confidence of 50, so the figure for the whole text is 50 too.
    EXPECT_EQ(read->confidence, 50.0);
  }
  // A null value stands for an unset variable. The expected text then has no TMPDIR line at all,
  // not one with an empty value.
  const common::testing::ScopedVariable no_tmpdir("TMPDIR", nullptr);
  const auto read = recognize(*runner, runner->image_root() / "alias.png");
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(read->text, command + "LC_ALL=C\nOMP_THREAD_LIMIT=1\n" + streams);
}

// A case expects either a refusal or a text. For a text too long to spell out, text stays empty
// and only its length is compared.
struct HostileCase {
  std::string name;
  /// The shell lines the program runs after noting its process id.
  std::string body;
  /// The refusal, or empty when the run succeeds.
  std::string error;
  /// The text of a run that succeeds, or its length when `text` is empty.
  std::string text;
  // Looked at only when both error and text are empty.
  std::size_t text_size = 0;
};

void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

std::vector<HostileCase> hostile_cases() {
  // Two cases print a valid table and then fail, which pins that the exit status outranks the
  // output. The pair of sized programs pins the edge of the limit: 4194304 bytes are taken and
  // give a word of 4194197 characters, while 4194305 are refused although that program ends by
  // itself. The bad level is made by putting 7 in place of the leading 5 of a good row, and the
  // bad UTF-8 by a lone E9 byte, which opens a sequence that never continues.
  return {
      {.name = "floods its output without end",
       .body = "exec /usr/bin/yes",
       .error = "Native OCR output exceeded its 4 MiB limit.",
       .text = "",
       .text_size = 0},
      {.name = "prints exactly four mebibytes",
       .body = sized_table_program(kOcrOutputLimit),
       .error = "",
       .text = "",
       .text_size = kOcrOutputLimit - kTsvHeaderLine.size() - word_row("").size()},
      {.name = "prints one byte more and exits",
       .body = sized_table_program(kOcrOutputLimit + 1),
       .error = "Native OCR output exceeded its 4 MiB limit.",
       .text = "",
       .text_size = 0},
      {.name = "exits 1 after a valid table",
       .body = print_command(hi_table()) + "\nexit 1",
       .error = "Native OCR process returned a failure status.",
       .text = "",
       .text_size = 0},
      {.name = "is killed by a signal after a valid table",
       .body = print_command(hi_table()) + "\nkill -KILL $$",
       .error = "Native OCR process returned a failure status.",
       .text = "",
       .text_size = 0},
      {.name = "prints invalid UTF-8",
       .body = print_command(std::string(kTsvHeaderLine) + word_row("caf\xE9")),
       .error = "Native OCR returned malformed TSV data.",
       .text = "",
       .text_size = 0},
      {.name = "prints a header with a trailing space",
       .body = print_command(std::string(kTsvHeaderLine.substr(0, kTsvHeaderLine.size() - 1)) + " \n"),
       .error = "Native OCR returned malformed TSV data (header mismatch).",
       .text = "",
       .text_size = 0},
      {.name = "prints a row with a bad level",
       .body = print_command(std::string(kTsvHeaderLine) + "7" + word_row("Hi").substr(1)),
       .error = "Native OCR returned malformed TSV data (invalid level).",
       .text = "",
       .text_size = 0},
      {.name = "prints nothing",
       .body = "exit 0",
       .error = "Native OCR returned malformed TSV data (header missing).",
       .text = "",
       .text_size = 0},
      // The sleeper holds the output open; it goes with the group once the
      // program has exited, so the run answers at once.
      {.name = "leaves a grandchild holding its output",
       .body = "/bin/sleep 1000 &\necho $! >> \"${0%/ocr/bin/tesseract}/leader.pid\"\n" +
               print_command(std::string(kTsvHeaderLine) + word_row("Hi")),
       .error = "",
       .text = "Hi",
       .text_size = 0},
  };
}

// OcrRunnerTest already descends from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class HostileProgram : public OcrRunnerTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileProgram, GetsItsAnswerAndLeavesNoProcess) {
  const HostileCase& c = GetParam();
  folders.install_script(c.body);
  auto runner = make_runner();
  // The picture is written after the runner is made, since the runner creates its folder.
  const auto read = recognize(*runner, stand_in_picture());
  if (c.error.empty()) {
    ASSERT_TRUE(read.has_value()) << read.error().text();
    if (c.text.empty()) {
      // Only the length is compared, so a failure does not print four mebibytes.
      EXPECT_EQ(read->text.size(), c.text_size);
    } else {
      EXPECT_EQ(read->text, c.text);
    }
  } else {
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(failure(read), "invalid: " + c.error);
  }
  // The installed script notes its own process id before the body runs, so the first entry is the
  // program. The grandchild case appends the id of its sleeper as a second one.
  const std::vector<pid_t> noted = folders.leaders();
  // front() on an empty vector is undefined, so a program that never started has to end the test
  // here.
  ASSERT_FALSE(noted.empty());
  // The program's id also names its process group, so this covers members that noted no id of
  // their own.
  EXPECT_TRUE(group_gone(noted.front()));
  // Signal 0 sends nothing and only asks whether the process exists. A process that is dead but
  // not yet reaped still answers it, so a failure here shows that the noted processes were reaped
  // as well.
  for (const pid_t pid : noted) EXPECT_NE(::kill(pid, 0), 0) << pid;
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileProgram, ::testing::ValuesIn(hostile_cases()),
                         [](const auto& info) { return testing::case_name(info.param.name); });

TEST_F(OcrRunnerTest, AProgramThatCannotStartIsRefused) {
  // Mode 0644 has no execute bit. The runner is still made, as the resource checks look for a
  // regular file; the fault shows up only when the program is started.
  folders.install_program("#!/bin/sh\nexit 0\n", 0644);
  auto runner = make_runner();
  const fs::path picture = stand_in_picture();
  EXPECT_EQ(failure(recognize(*runner, picture)), "invalid: Packaged OCR executable could not be started.");
  // This file may be executed but its interpreter does not exist, so the start fails for another
  // reason with the same answer. The runner made before the swap is used again and picks up the
  // new file.
  folders.install_program("#!/no/such/interpreter\n", 0755);
  EXPECT_EQ(failure(recognize(*runner, picture)), "invalid: Packaged OCR executable could not be started.");
}

// Its supervisor ended from outside takes the program's status with it, so
// the status is gone by the time the run asks for it.
TEST_F(OcrRunnerTest, AStatusLostWithItsSupervisorIsUnavailable) {
  // The program's supervisor, its parent, ended by someone else before it
  // could tell the program's end, but after it told the start: until then
  // it holds the pipe that reports the start, and a supervisor lost before
  // that is a start that failed.
  folders.install_script(print_command(hi_table()) +
                         "\nend=$(($(date +%s) + 10))"
                         "\nwhile ls -l /proc/$PPID/fd | grep -q 'pipe:' && [ \"$(date +%s)\" -lt $end ]; do sleep 0.01; done"
                         "\n[ \"$(cat /proc/$PPID/comm)\" = supervisor ] && kill -KILL $PPID");
  auto runner = make_runner();
  const fs::path picture = stand_in_picture();
  const auto read = recognize(*runner, picture);
  // The program printed a valid table, but without an exit status the output is not trusted as an
  // answer.
  EXPECT_EQ(failure(read), "invalid: Native OCR process status was unavailable.");
  ASSERT_TRUE(folders.leader().has_value());
  // Losing the supervisor must not leave the program behind: its group is still ended before the
  // answer comes.
  EXPECT_TRUE(group_gone(*folders.leader()));
}

TEST_F(OcrRunnerTest, SlowAHangingProgramIsKilledWithItsGroupAfterSixtySeconds) {
  // Two sleepers in one group, the child in the background and the program itself, which exec
  // turns into the second. Killing the program alone would leave the child. Their 1000 seconds lie
  // far beyond the limit, so neither ends by itself first.
  folders.install_script("/bin/sleep 1000 &\nexec /bin/sleep 1000");
  auto runner = make_runner();
  const fs::path picture = stand_in_picture();
  // The steady clock is not moved by changes to the system time, which a test lasting a minute
  // could otherwise meet.
  const auto began = std::chrono::steady_clock::now();
  const auto read = recognize(*runner, picture);
  // A lower bound only: it shows that the program was not stopped early. That it was stopped at
  // all follows from the timeout text below.
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
  EXPECT_EQ(failure(read), "invalid: Native OCR exceeded its 60-second timeout.");
  ASSERT_TRUE(folders.leader().has_value());
  EXPECT_TRUE(group_gone(*folders.leader()));
}

TEST_F(OcrRunnerTest, CancellingTheCallersScopeStopsTheProgramWithItsReason) {
  folders.install_script("/bin/sleep 1000 &\nexec /bin/sleep 1000");
  auto runner = make_runner();
  const fs::path picture = stand_in_picture();
  run([&]() -> Task<void> {
    // The test keeps its own copy of the token; cancelling it reaches the run through the copy
    // handed over.
    CancellationToken scope;
    auto recognition = runner->recognize(picture, scope);
    auto pending = co_await start_here(std::move(recognition));
    // Waits until the program has noted its id. Cancelling sooner could hit the check before the
    // start and would then show nothing about stopping a running program.
    CO_ASSERT_TRUE(co_await eventually([&] { return folders.leader().has_value(); }));
    EXPECT_FALSE(common::async::testing::is_ready(pending));
    scope.cancel("Stopped by the test.");
    // Waits for the run's own answer, which carries the reason given to cancel() as its text.
    const auto read = co_await finish(pending);
    EXPECT_EQ(failure(read), "cancelled: Stopped by the test.");
    // Checked once without waiting: when the scope is cancelled, the answer comes only after the
    // group is gone.
    EXPECT_TRUE(group_gone(*folders.leader()));
  }());
}

TEST_F(OcrRunnerTest, AnAbandonedWaitStopsTheProgramAndLeavesTheCallersScopeAlone) {
  folders.install_script("exec /bin/sleep 1000");
  auto runner = make_runner();
  const fs::path picture = stand_in_picture();
  run([&]() -> Task<void> {
    CancellationToken scope;
    // Two separate tokens: give_up ends the waiting, scope belongs to the caller of the
    // recognition. The run must stop with the first and leave the second as it was.
    CancellationToken give_up;
    auto recognition = runner->recognize(picture, scope);
    // The recognition is wrapped, so cancelling give_up drops the wait around it and is not a
    // cancellation the run was handed as its scope.
    auto raced = common::async::run_until_cancelled(give_up, std::move(recognition));
    auto pending = co_await start_here(std::move(raced));
    CO_ASSERT_TRUE(co_await eventually([&] { return folders.leader().has_value(); }));
    give_up.cancel();
    const auto read = co_await finish(pending);
    // Only the failure is checked, not its text.
    EXPECT_FALSE(read.has_value());
    const pid_t leader = *folders.leader();
    // Polled, unlike in the test above: the abandoned wait may answer while the run behind it is
    // still ending its program.
    EXPECT_TRUE(co_await eventually([&] { return group_gone(leader); }));
    // Stopping the run must not travel back to the caller, who may use the same scope for other
    // work.
    EXPECT_FALSE(scope.is_cancelled());
  }());
}

TEST_F(OcrRunnerTest, CloseEndsTheRunsUnderWayAndRefusesLaterOnes) {
  folders.install_script("/bin/sleep 1000 &\nexec /bin/sleep 1000");
  auto runner = make_runner();
  const fs::path picture = stand_in_picture();
  run([&]() -> Task<void> {
    // Both runs get a token of their own that nobody cancels, so close() is the one thing that can
    // end them before the timeout.
    auto first = runner->recognize(picture, CancellationToken());
    auto first_pending = co_await start_here(std::move(first));
    auto second = runner->recognize(picture, CancellationToken());
    auto second_pending = co_await start_here(std::move(second));
    // Each program notes one id, while the sleepers in the background note none, so two entries
    // mean that both programs run.
    CO_ASSERT_TRUE(co_await eventually([&] { return folders.leaders().size() == 2; }));
    // Awaited before either result is collected, so close() cannot depend on the callers picking
    // up their answers.
    co_await runner->close();
    // close() came back only once both groups were gone.
    for (const pid_t leader : folders.leaders()) EXPECT_TRUE(group_gone(leader)) << leader;
    const auto first_read = co_await finish(first_pending);
    EXPECT_EQ(failure(first_read), "cancelled: Wrenhollow is closing.");
    const auto second_read = co_await finish(second_pending);
    EXPECT_EQ(failure(second_read), "cancelled: Wrenhollow is closing.");
    // The picture is still valid, so the refusal comes from the closed runner alone.
    auto later = runner->recognize(picture, CancellationToken());
    const auto later_read = co_await std::move(later);
    EXPECT_EQ(failure(later_read), "cancelled: Wrenhollow is closing.");
    // Still two entries: the later recognition started no program.
    EXPECT_EQ(folders.leaders().size(), 2u);
    // Closing a second time, with no run left, has to come back as well.
    co_await runner->close();
  }());
}

TEST_F(OcrRunnerTest, RefusalsComeBeforeAnyProgramStarts) {
  folders.install_script("exit 0");
  auto runner = make_runner();
  const fs::path picture = stand_in_picture();
  common::os::testing::write_plain(folders.temp() / "outside.png", "png");
  // The link lies inside the image folder and leads out of it, so its own path gives nothing away
  // until it is resolved.
  fs::create_symlink(folders.temp() / "outside.png", runner->image_root() / "escape.png");

  CancellationToken cancelled;
  cancelled.cancel("Gone.");
  // The picture is a good one, so the cancelled scope is the only ground for refusal, and its
  // reason comes back as the text.
  EXPECT_EQ(failure(recognize(*runner, picture, cancelled)), "cancelled: Gone.");
  EXPECT_EQ(failure(recognize(*runner, "data/images/card.png")), "invalid: OCR image path must be absolute.");
  EXPECT_EQ(failure(recognize(*runner, runner->image_root() / "gone.png")),
            "invalid: Normalized OCR image is unavailable.");
  EXPECT_EQ(failure(recognize(*runner, runner->image_root() / "escape.png")),
            "invalid: OCR image must be inside the private normalized-image root.");
  EXPECT_EQ(failure(recognize(*runner, folders.temp() / "outside.png")),
            "invalid: OCR image must be inside the private normalized-image root.");
  // A started script would have noted its id, so the empty list shows that none of the calls above
  // got that far.
  EXPECT_TRUE(folders.leaders().empty());
}

TEST_F(OcrRunnerTest, MissingResourcesAreEveryRecognitionsAnswer) {
  folders.install_script("exit 0");
  // Removed before the runner is made, so the resources are already incomplete at that point.
  fs::remove(folders.resource_root() / "tessdata" / "eng.traineddata");
  // Making the runner succeeds all the same. Missing resources do not end the start; they are kept
  // for the recognitions to answer with.
  auto runner = make_runner();
  // The image folder is ready for use even though no recognition can succeed.
  EXPECT_EQ(runner->image_root(), fs::canonical(folders.image_root()));
  const fs::path picture = stand_in_picture();
  EXPECT_EQ(failure(recognize(*runner, picture)), "invalid: Packaged English OCR model is unavailable.");
  EXPECT_TRUE(folders.leaders().empty());
}

TEST_F(OcrRunnerTest, AnImageFolderThatIsNotPrivateEndsTheStart) {
  fs::create_directories(folders.temp() / "elsewhere");
  // The link is in place before create() is called, so the folder is found and not made.
  fs::create_directory_symlink(folders.temp() / "elsewhere", folders.image_root());
  const auto linked = OcrRunner::create(folders.resource_root(), folders.data_root(), runtime.blocking_pool());
  // Unlike missing resources, a bad image folder leaves no runner at all.
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(testing::describe(linked.error()), "invalid: Image storage must use a real private directory.");
  const auto missing = OcrRunner::create(folders.resource_root(), folders.temp() / "no-data", runtime.blocking_pool());
  ASSERT_FALSE(missing.has_value());
  // Only the kind is compared here: a data folder that does not exist is a storage error, while a
  // linked image folder is an invalid one.
  EXPECT_EQ(missing.error().kind(), common::CoreErrorKind::Storage);
}

}  // namespace
}  // namespace brackmoor::media
