#include "cloud/ftp/ftp_command.h"

#include <openssl/crypto.h>

namespace brackmoor::cloud::ftp {

namespace {

std::string_view format_control_text(FormatControl format) {
  switch (format) {
    case FormatControl::Default:
    case FormatControl::NonPrint:
      return "N";
    case FormatControl::Telnet:
      return "T";
    case FormatControl::Asa:
      return "C";
  }
  return "N";
}

}  // namespace

std::string transfer_type_text(const TransferType& type) {
  switch (type.kind) {
    case TransferType::Kind::Ascii:
      return "A " + std::string(format_control_text(type.format));
    case TransferType::Kind::Ebcdic:
      return "E " + std::string(format_control_text(type.format));
    case TransferType::Kind::Image:
    case TransferType::Kind::Binary:
      return "I";
    case TransferType::Kind::Local:
      return "L " + std::to_string(type.byte_size);
  }
  return "I";
}

FtpCommand FtpCommand::extended_port(bool ipv6, std::string_view address, std::uint16_t port) {
  std::string text = ipv6 ? "EPRT |2|" : "EPRT |1|";
  text += address;
  text += '|';
  text += std::to_string(port);
  text += '|';
  return FtpCommand(std::move(text));
}

FtpCommand FtpCommand::options(std::string_view option, std::optional<std::string_view> value) {
  std::string text = "OPTS ";
  text += option;
  if (value) {
    text += ' ';
    text += *value;
  }
  return FtpCommand(std::move(text));
}

void FtpCommand::wipe() noexcept {
  if (!text_.empty()) OPENSSL_cleanse(text_.data(), text_.size());
  text_.clear();
}

}  // namespace brackmoor::cloud::ftp
