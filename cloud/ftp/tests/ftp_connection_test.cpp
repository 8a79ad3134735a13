#include "cloud/ftp/ftp_connection.h"

#include "cloud/ftp/tests/peers.h"
#include "common/os/tests/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <string>
#include <thread>

namespace brackmoor::cloud::ftp {
namespace {

using testing::ScriptedPeer;

template <class T>
std::string outcome(const FtpResult<T>& result) {
  return result ? "ok" : result.error().text();
}

// Connected behind a greeting of 220.
FtpConnection greeted(ScriptedPeer& peer) {
  peer.say("220 Ready\r\n");
  auto connection = ftp_connect(peer.client(), FtpConnectionKind::Plain);
  if (!connection) std::abort();
  return std::move(*connection);
}

TEST(FtpReplies, TheGreetingIsOneReplyOfCode220) {
  struct Case {
    std::string script;
    std::string result;  // the greeting, or the error's text
  };
  const std::string long_line = "220 " + std::string(kMostReplyLineBytes - 6, 'x') + "\r\n";
  const Case cases[] = {
      {"220 Ready\r\n", "220 Ready"},
      {"220-Welcome\r\n220-Second\r\n220 Ready\r\n", "220-Welcome\r\n220-Second\r\n220 Ready"},
      // Five bytes, but the fourth is no space: the reply goes on.
      {"220\r\n220 Ready\r\n", "220\r\n220 Ready"},
      {"220-Hi\r\n150 not the end\r\n220-still\r\n220 end\r\n", "220-Hi\r\n150 not the end\r\n220-still\r\n220 end"},
      {"+22 odd\r\n", "Invalid response: [0] +22 odd"},
      {"22\r\n", "Response contains an invalid syntax"},
      {"", "Response contains an invalid syntax"},
      {"abc hello\r\n", "Response contains an invalid syntax"},
      {"120 In a few minutes\r\n", "Invalid response: [120] 120 In a few minutes"},
      {"999 Odd\r\n", "Invalid response: [0] 999 Odd"},
      {"220-Start\r\n", "Connection error: The connection ended early."},
      {long_line, long_line.substr(0, long_line.size() - 2)},
      {"220 " + std::string(kMostReplyLineBytes - 5, 'x') + "\r\n", "Response contains an invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script.substr(0, 40));
    ScriptedPeer peer;
    peer.say(c.script);
    peer.hang_up();
    auto connection = ftp_connect(peer.client(), FtpConnectionKind::Plain);
    EXPECT_EQ(connection ? connection->greeting().value_or("no greeting") : connection.error().text(), c.result);
  }
}

TEST(FtpReplies, ARefusedGreetingClosesTheConnectionAndAGreetingNotInUtf8IsKeptOut) {
  ScriptedPeer refused;
  refused.say("120 Soon\r\n");
  EXPECT_FALSE(ftp_connect(refused.client(), FtpConnectionKind::Plain));
  EXPECT_TRUE(refused.client_closed());

  ScriptedPeer latin;
  latin.say("220 Caf\xe9\r\n");
  auto connection = ftp_connect(latin.client(), FtpConnectionKind::TlsCapable);
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->greeting(), std::nullopt);
  EXPECT_EQ(connection->kind(), FtpConnectionKind::TlsCapable);
}

TEST(FtpReplies, AnEndlessReplyIsRefusedAtItsBound) {
  ScriptedPeer peer;
  auto connection = greeted(peer);
  // More than the bound in lines that never end the reply, from a thread:
  // the socket holds far less.
  std::thread server([&] {
    peer.say("230-Hello\r\n");
    const std::string line = "230-" + std::string(1'000, 'y') + "\r\n";
    for (std::size_t sent = 0; sent <= kMostReplyBytes; sent += line.size()) peer.say(line);
    peer.hang_up();
  });
  auto reply = ftp_read_reply(connection, ReplyStatus::LoggedIn);
  EXPECT_EQ(outcome(reply), "Response contains an invalid syntax");
  // Closing the client's end lets the writer finish: the rest goes nowhere.
  { [[maybe_unused]] const auto gone = std::move(connection); }
  server.join();
}

TEST(FtpReplies, ADashEndsTheReplyWhereSystemStatusIsAwaited) {
  ScriptedPeer peer;
  auto connection = greeted(peer);
  peer.say("211-Features\r\n MLSD\r\n211 End\r\n");
  auto features = ftp_read_reply(connection, ReplyStatus::System);
  ASSERT_TRUE(features);
  EXPECT_EQ(features->text, "211-Features\r\n");
  // The rest is still there for the next read, which refuses it.
  EXPECT_EQ(outcome(ftp_read_reply(connection, ReplyStatus::CommandOk)), "Response contains an invalid syntax");
}

TEST(FtpLogin, SendsThePasswordOnlyWhenAskedForIt) {
  struct Case {
    std::string replies;
    std::string result;
    std::string sent;
  };
  const Case cases[] = {
      {"230 Welcome\r\n", "ok", "USER u\r\n"},
      {"331 Password?\r\n230 In\r\n", "ok", "USER u\r\nPASS p w\r\n"},
      {"331 Password?\r\n230-Hello\r\n150 not the end\r\n230 In\r\n", "ok", "USER u\r\nPASS p w\r\n"},
      {"331 Password?\r\n530 Login incorrect.\r\n", "Invalid response: [530] 530 Login incorrect.",
       "USER u\r\nPASS p w\r\n"},
      {"332 Need account\r\n", "Invalid response: [332] 332 Need account", "USER u\r\n"},
      {"530 No\r\n", "Invalid response: [530] 530 No", "USER u\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.replies);
    ScriptedPeer peer;
    auto connection = greeted(peer);
    peer.say(c.replies);
    EXPECT_EQ(outcome(ftp_login(connection, "u", "p w")), c.result);
    EXPECT_EQ(peer.heard(), c.sent);
  }
}

TEST(FtpLogin, TheWorkingFolderIsWhatTheFirstAndLastQuotesEnclose) {
  struct Case {
    std::string reply;
    std::string result;
  };
  const Case cases[] = {
      {"257 \"/home/user\" is the current directory\r\n", "/home/user"},
      {"257 \"/a \"\"q\"\" b\"\r\n", "/a \"\"q\"\" b"},
      {"257 \"\"\r\n", ""},
      {"257 /home/user\r\n", "Invalid response: [257] 257 /home/user"},
      {"257 \"/half\r\n", "Invalid response: [257] 257 \"/half"},
      {"257 \"/x\xff\"\r\n", "Response contains an invalid syntax"},
      {"550 No\r\n", "Invalid response: [550] 550 No"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    ScriptedPeer peer;
    auto connection = greeted(peer);
    peer.say(c.reply);
    const auto folder = ftp_working_dir(connection);
    EXPECT_EQ(folder ? *folder : folder.error().text(), c.result);
    EXPECT_EQ(peer.heard(), "PWD\r\n");
  }
}

TEST(FtpCommands, AreSentAsTheirLinesWithArgumentsAsGiven) {
  struct Case {
    FtpCommand command;
    const char* line;
  };
  const Case cases[] = {
      {FtpCommand::abort(), "ABOR"},
      {FtpCommand::change_folder("/a b"), "CWD /a b"},
      {FtpCommand::machine_list(), "MLSD"},
      {FtpCommand::machine_list("/x"), "MLSD /x"},
      {FtpCommand::protection_buffer_size(0), "PBSZ 0"},
      {FtpCommand::protection(ProtectionLevel::Private), "PROT P"},
      {FtpCommand::protection(ProtectionLevel::Clear), "PROT C"},
      {FtpCommand::extended_port(false, "127.0.0.1", 2121), "EPRT |1|127.0.0.1|2121|"},
      {FtpCommand::extended_port(true, "::1", 21), "EPRT |2|::1|21|"},
      {FtpCommand::options("UTF8", "ON"), "OPTS UTF8 ON"},
      {FtpCommand::restart(42), "REST 42"},
      {FtpCommand::type({.kind = TransferType::Kind::Ascii, .format = FormatControl::Telnet}), "TYPE A T"},
      {FtpCommand::type({.kind = TransferType::Kind::Binary}), "TYPE I"},
      {FtpCommand::type({.kind = TransferType::Kind::Local, .byte_size = 8}), "TYPE L 8"},
      {FtpCommand::custom("SITE CHMOD 600 a"), "SITE CHMOD 600 a"},
  };
  ScriptedPeer peer;
  auto connection = greeted(peer);
  for (const Case& c : cases) {
    ASSERT_TRUE(ftp_send_command(connection, c.command));
    EXPECT_EQ(peer.heard(), c.line + std::string("\r\n"));
  }
}

TEST(FtpReplies, EachKnownCodeIsItsOwnStatusAndEveryOtherIsUnknown) {
  unsigned known = 0;
  for (unsigned code = 0; code < 1000; ++code) {
    const ReplyStatus status = reply_status_from_code(code);
    if (status == ReplyStatus::Unknown) continue;
    ++known;
    EXPECT_EQ(static_cast<unsigned>(status), code);
    EXPECT_NE(reply_status_text(status), "unknown error code") << code;
  }
  EXPECT_EQ(known, 46u);
  EXPECT_EQ(reply_status_text(ReplyStatus::Unknown), "unknown error code");
  EXPECT_EQ(reply_status_text(ReplyStatus::NotImplemented), "comamnd not implemented");
  EXPECT_EQ(fmt_ftp_reply({.status = ReplyStatus::FileUnavailable, .text = "550 No such file\r\n"}),
            "[550] 550 No such file");
  EXPECT_EQ(fmt_ftp_reply({.status = ReplyStatus::FileUnavailable, .text = "550 \xff\r\n"}), "[550] ");
}

TEST(FtpWithARealServer, LogsInReadsTheWorkingFolderAndQuits) {
  common::os::testing::TempDir folder;
  testing::PythonPeer server("pyftpd_peer.py", {folder.path().string(), "tester", "pw-7f3a"});
  ASSERT_PEER_STARTED(server);
  const auto address = SocketAddress::parse("127.0.0.1", server.port());
  ASSERT_TRUE(address);

  auto tcp = connect_tcp(*address);
  ASSERT_TRUE(tcp);
  auto connection = ftp_connect(std::move(*tcp), FtpConnectionKind::Plain);
  ASSERT_TRUE(connection) << connection.error().text();
  EXPECT_EQ(connection->greeting(), "220 pyftpdlib ready");
  ASSERT_EQ(outcome(ftp_login(*connection, "tester", "pw-7f3a")), "ok");
  EXPECT_EQ(outcome(ftp_working_dir(*connection)), "ok");
  EXPECT_EQ(*ftp_working_dir(*connection), "/");
  EXPECT_EQ(outcome(ftp_quit(*connection)), "ok");

  auto again = connect_tcp(*address);
  ASSERT_TRUE(again);
  auto refused = ftp_connect(std::move(*again), FtpConnectionKind::Plain);
  ASSERT_TRUE(refused);
  const auto login = ftp_login(*refused, "tester", "wrong");
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().kind(), FtpErrorKind::UnexpectedReply);
  EXPECT_EQ(login.error().reply().status, ReplyStatus::NotLoggedIn);
  EXPECT_TRUE(login.error().text().starts_with("Invalid response: [530] 530 ")) << login.error().text();
}

}  // namespace
}  // namespace brackmoor::cloud::ftp
