/*
 * Turns the JSON arguments of window requests into plain structs. Both readers fetch members
 * through host_argument and read numbers through number_of or number_or, so a number of the wrong
 * type is treated like a missing one and gets its default. Only the operation name is mandatory:
 * read_window_op fails without a known one, while read_window_geometry falls back to defaults
 * throughout.
 */
#include "shell/pages/window_requests.h"

#include <boost/json/value.hpp>

#include <utility>

#include "shell/config/shell_config.h"
#include "shell/pages/host_arguments.h"

namespace brackmoor::shell {

namespace {

struct ActionName {
  std::string_view name;
  WindowAction action;
};

constexpr ActionName kActions[] = {
    {"show", WindowAction::Show},         {"hide", WindowAction::Hide},
    {"focus", WindowAction::Focus},       {"restore", WindowAction::Restore},
    {"destroy", WindowAction::Destroy},   {"drag", WindowAction::Drag},
    {"title", WindowAction::Title},       {"bounds", WindowAction::Bounds},
    {"reload", WindowAction::Reload},     {"devtools", WindowAction::Devtools},
    {"workspaces", WindowAction::Workspaces}, {"ignore-mouse", WindowAction::IgnoreMouse},
};

// The is_number check comes first because to_number throws on a value that is not numeric. 5 and
// 5.0 both give 5.0, while "5" counts as absent.
std::optional<double> number_of(const boost::json::value* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->to_number<double>();
}

double number_or(const boost::json::value* value, double fallback) { return number_of(value).value_or(fallback); }

}  // namespace

std::expected<WindowOp, std::string_view> read_window_op(const boost::json::value& args) {
  const boost::json::value* op = host_argument(&args, "op");
  if (op == nullptr || !op->is_string()) return std::unexpected(kUnknownWindowActionText);
  const std::string_view name = op->get_string();
  const ActionName* found = nullptr;
  // The comparison is exact and case-sensitive, so "Show" is refused.
  for (const ActionName& entry : kActions) {
    if (entry.name == name) found = &entry;
  }
  if (found == nullptr) return std::unexpected(kUnknownWindowActionText);

  WindowOp request;
  request.action = found->action;
  const boost::json::value* title = host_argument(&args, "title");
  request.title = title != nullptr && title->is_string() ? std::string(title->get_string()) : std::string(kProductName);
  const boost::json::value* bounds = host_argument(&args, "bounds");
  // bounds may be null here and is passed on unchecked, so host_argument has to accept a null
  // parent. Each member defaults on its own: {"width": 500} gives 0, 0, 500, 560.
  request.bounds.x = number_or(host_argument(bounds, "x"), 0);
  request.bounds.y = number_or(host_argument(bounds, "y"), 0);
  request.bounds.width = number_or(host_argument(bounds, "width"), 360);
  request.bounds.height = number_or(host_argument(bounds, "height"), 560);
  const boost::json::value* value = host_argument(&args, "value");
  request.ignore_mouse = value != nullptr && value->is_bool() && value->get_bool();
  return request;
}

WindowGeometry read_window_geometry(const boost::json::value& args) {
  WindowGeometry geometry;
  geometry.width = number_or(host_argument(&args, "width"), 1440);
  geometry.height = number_or(host_argument(&args, "height"), 940);
  const std::optional<double> x = number_of(host_argument(&args, "x"));
  const std::optional<double> y = number_of(host_argument(&args, "y"));
  // A lone coordinate is dropped: x = 10 without y leaves position empty.
  if (x && y) geometry.position = std::pair(*x, *y);
  return geometry;
}

std::string unsupported_host_method_text(std::string_view method) {
  return "Unsupported native operation: " + std::string(method);
}

}  // namespace brackmoor::shell
