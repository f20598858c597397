// Precompiled for every test translation unit: the library's heavy headers
// and the test framework.
#pragma once

#include "pch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
