// Precompiled header for parts that do not use Asio.
#pragma once

#include <boost/json/value.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
