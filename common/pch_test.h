// Precompiled header for the tests of parts that use Asio.
#pragma once

#include "common/pch.h"

#include <gtest/gtest.h>
