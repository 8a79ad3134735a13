// Precompiled header for the tests of parts that do not use Asio.
#pragma once

#include "common/pch_light.h"

#include <gtest/gtest.h>
