#include "app-core/core/command_rows.h"

namespace brackmoor::core {

const bj::object& args_object(const bj::value& args) {
  static const bj::object empty;
  const bj::object* object = args.if_object();
  return object ? *object : empty;
}

}  // namespace brackmoor::core
