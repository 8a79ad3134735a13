// The commands of the FTP client, each made as the text line it sends
// (without its CR LF). Arguments go in exactly as given: callers never pass
// a CR, LF or NUL in one, which would end the line early (remote paths are
// checked by the path rules first).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::cloud::ftp {

enum class ProtectionLevel { Clear, Private };
enum class FormatControl { Default, NonPrint, Telnet, Asa };

/// The representation types of TYPE.
struct TransferType {
  enum class Kind { Ascii, Ebcdic, Image, Binary, Local };
  Kind kind = Kind::Image;
  FormatControl format = FormatControl::Default;  ///< ASCII and EBCDIC
  std::uint8_t byte_size = 8;                     ///< Local
};
/// "A N", "E T", "I", "L 8" and the like.
std::string transfer_type_text(const TransferType& type);

class FtpCommand {
 public:
  static FtpCommand abort() { return FtpCommand("ABOR"); }
  static FtpCommand append(std::string_view path) { return with("APPE ", path); }
  static FtpCommand auth_tls() { return FtpCommand("AUTH TLS"); }
  static FtpCommand clear_command_channel() { return FtpCommand("CCC"); }
  static FtpCommand change_to_parent() { return FtpCommand("CDUP"); }
  static FtpCommand change_folder(std::string_view path) { return with("CWD ", path); }
  static FtpCommand remove(std::string_view path) { return with("DELE ", path); }
  /// "EPRT |1|address|port|" (2 for an IPv6 address).
  static FtpCommand extended_port(bool ipv6, std::string_view address, std::uint16_t port);
  static FtpCommand extended_passive() { return FtpCommand("EPSV"); }
  static FtpCommand features() { return FtpCommand("FEAT"); }
  static FtpCommand list(std::optional<std::string_view> path = std::nullopt) { return maybe_with("LIST", path); }
  static FtpCommand modification_time(std::string_view path) { return with("MDTM ", path); }
  static FtpCommand machine_list(std::optional<std::string_view> path = std::nullopt) {
    return maybe_with("MLSD", path);
  }
  static FtpCommand machine_list_entry(std::optional<std::string_view> path = std::nullopt) {
    return maybe_with("MLST", path);
  }
  static FtpCommand make_folder(std::string_view path) { return with("MKD ", path); }
  static FtpCommand name_list(std::optional<std::string_view> path = std::nullopt) { return maybe_with("NLST", path); }
  static FtpCommand no_operation() { return FtpCommand("NOOP"); }
  static FtpCommand options(std::string_view option, std::optional<std::string_view> value = std::nullopt);
  static FtpCommand password(std::string_view password) { return with("PASS ", password); }
  static FtpCommand passive() { return FtpCommand("PASV"); }
  static FtpCommand protection_buffer_size(std::uint64_t size) { return FtpCommand("PBSZ " + std::to_string(size)); }
  static FtpCommand port(std::string_view text) { return with("PORT ", text); }
  static FtpCommand protection(ProtectionLevel level) {
    return FtpCommand(level == ProtectionLevel::Private ? "PROT P" : "PROT C");
  }
  static FtpCommand working_folder() { return FtpCommand("PWD"); }
  static FtpCommand quit() { return FtpCommand("QUIT"); }
  static FtpCommand rename_from(std::string_view path) { return with("RNFR ", path); }
  static FtpCommand rename_to(std::string_view path) { return with("RNTO ", path); }
  static FtpCommand restart(std::uint64_t offset) { return FtpCommand("REST " + std::to_string(offset)); }
  static FtpCommand retrieve(std::string_view path) { return with("RETR ", path); }
  static FtpCommand remove_folder(std::string_view path) { return with("RMD ", path); }
  static FtpCommand site(std::string_view text) { return with("SITE ", text); }
  static FtpCommand size(std::string_view path) { return with("SIZE ", path); }
  static FtpCommand store(std::string_view path) { return with("STOR ", path); }
  static FtpCommand type(const TransferType& type) { return FtpCommand("TYPE " + transfer_type_text(type)); }
  static FtpCommand user(std::string_view name) { return with("USER ", name); }
  static FtpCommand custom(std::string_view text) { return FtpCommand(std::string(text)); }

  /// The line as sent, without its CR LF.
  const std::string& text() const noexcept { return text_; }
  /// Overwrites the line (one that carried a password) and empties it.
  void wipe() noexcept;

 private:
  explicit FtpCommand(std::string text) : text_(std::move(text)) {}
  static FtpCommand with(std::string_view verb, std::string_view argument) {
    std::string text(verb);
    text += argument;
    return FtpCommand(std::move(text));
  }
  static FtpCommand maybe_with(std::string_view verb, std::optional<std::string_view> argument) {
    if (!argument) return FtpCommand(std::string(verb));
    std::string text(verb);
    text += ' ';
    text += *argument;
    return FtpCommand(std::move(text));
  }

  std::string text_;
};

}  // namespace brackmoor::cloud::ftp
