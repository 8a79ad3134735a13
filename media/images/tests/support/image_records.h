// Image records as the import first writes them, for the image tests.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::media::testing {

/// A new record of `chat`'s image "Screenshot": the import's thirteen fields,
/// both statuses "pending".
inline boost::json::object imported_record(std::string_view id, std::string_view chat) {
  boost::json::object record;
  record["id"] = id;
  record["name"] = "Screenshot";
  record["chatId"] = chat;
  record["source"] = "paste";
  record["sha256"] = std::string(64, 'a');
  record["width"] = 10;
  record["height"] = 20;
  record["at"] = "2026-12-16T19:56:40.123Z";
  record["ocrStatus"] = "pending";
  record["descriptionStatus"] = "pending";
  record["description"] = "";
  record["ocrText"] = "";
  record["notes"] = boost::json::array();
  return record;
}

/// The record's keys in their order.
inline std::vector<std::string> keys_of(const boost::json::object& record) {
  std::vector<std::string> keys;
  for (const auto& member : record) keys.emplace_back(member.key());
  return keys;
}

}  // namespace brackmoor::media::testing
