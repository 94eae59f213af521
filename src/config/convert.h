#pragma once

// How the settings getters turn a found value into a text, a boolean or an integer. None of
// these fail: a value that does not convert gives the empty text, false or 0.

#include <cstdint>
#include <optional>
#include <string>

#include "config/value.h"

namespace vorrel::config {

// The shortest decimal form that reads back as `d`, written without an exponent: 0.1 is
// "0.1", 1e21 is "1000000000000000000000", 5e-7 is "0.0000005". Infinities and NaN, which have
// no decimal form, are "inf", "-inf" and "nan".
std::string FormatFloat(double d);

// `value` as each getter reads it; nullopt stands for a key without a value.
std::string ValueToString(const std::optional<Value>& value);
bool ValueToBool(const std::optional<Value>& value);
int64_t ValueToInt(const std::optional<Value>& value);

}  // namespace vorrel::config
