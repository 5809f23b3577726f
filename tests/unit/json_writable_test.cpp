// Telling, without writing it, whether an answer can be written as JSON: the
// walk must agree with the writer on every text, keys and nested ones too.
#include <gtest/gtest.h>

#include <string>

#include "json/strict.hpp"

using namespace kv;

namespace {

bool writer_accepts(const json& value) {
  try {
    (void)value.dump();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

TEST(JsonWritable, AgreesWithTheWriterOnEveryText) {
  const std::string texts[] = {
      "", "Café con leche", "ñ", "\x7F", "\xC2\x80", "\xDF\xBF", "\xE0\xA0\x80", "\xED\x9F\xBF", "\xEE\x80\x80",
      "\xEF\xBF\xBF", "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF", "RD$ 1\xE2\x80\xAF" "000",
      // Refused by the writer: stray continuation, overlong forms, surrogates,
      // past U+10FFFF, cut sequences, bytes that start nothing.
      "\x80", "caf\xC3", "\xC0\xAF", "\xC1\xBF", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xED\xBF\xBF", "\xF0\x8F\xBF\xBF",
      "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFF", "\xE2\x82", "\xF0\x9F\x98", "\xC3\x28", "\xE2\x28\xA1",
      "ok\xF0\x9F\x98\x80", std::string("a\0b", 3)};
  for (const auto& text : texts) {
    json in_object = json::object();
    in_object["name"] = text;
    json as_key = json::object();
    as_key[text] = 1;
    json nested = json::array({1, json::object({{"rows", json::array({nullptr, text})}})});
    for (const json& value : {json(text), in_object, as_key, nested})
      EXPECT_EQ(writes_as_json(value), writer_accepts(value)) << value.dump(-1, ' ', true, json::error_handler_t::replace);
  }
}

TEST(JsonWritable, ReservedContainersStartEmpty) {
  json object = reserved_object(12);
  json array = reserved_array(100);
  EXPECT_EQ(object.dump(), "{}");
  EXPECT_EQ(array.dump(), "[]");
  object["b"] = 1;
  object["a"] = 2;
  EXPECT_EQ(object.dump(), R"({"b":1,"a":2})");  // the order members were set in
}

}  // namespace
