#pragma once
// Requests written as the pages write them: flat JSON objects of texts, and
// the form value that carries one in Base64.
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Tool.h"

namespace testenv {

inline std::string jsonQuoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The JSON object of the pairs, in their order.
inline std::string jsonObject(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string json = "{";
  for (const auto& [key, value] : pairs) json += (json.size() > 1 ? "," : "") + jsonQuoted(key) + ":" + jsonQuoted(value);
  return json + "}";
}

// The form value of a request: its JSON in Base64, with the three characters
// that the form encoding would change escaped.
inline std::string parameterOf(const std::string& json) {
  std::unique_ptr<char, decltype(&std::free)> encoded(base64Encode(json.c_str()), &std::free);
  std::string escaped;
  for (const char* c = encoded.get(); c && *c; ++c) {
    if (*c == '+') escaped += "%2B";
    else if (*c == '/') escaped += "%2F";
    else if (*c == '=') escaped += "%3D";
    else escaped += *c;
  }
  return escaped;
}

}  // namespace testenv
