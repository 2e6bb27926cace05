/*
 * Runs the record writer and reader over two sample types, each described by one Members template
 * that serves both directions. Those templates stand in the namespace of their types because the
 * visitors find them by argument-dependent lookup.
 */
#include "base/json_record.h"

#include <gtest/gtest.h>

#include "base/json_writer.h"

namespace holvane::jsonrecord {

// A record with every kind of member, listed once for both directions.
struct Inner {
  std::string Name;
  int64_t Count = 0;
  // The EXPECT_EQ on `Items` needs this comparison.
  bool operator==(const Inner&) const = default;
};

struct Sample {
  std::string Text;
  bool Flag = false;
  int64_t Signed = 0;
  uint64_t Unsigned = 0;
  double Real = 0;
  std::vector<std::string> List;
  Inner Nested;
  std::vector<Inner> Items;
  // A default-constructed value is null, which is what kOmitEmpty tests for.
  nlohmann::ordered_json Raw;
  std::string Optional;
  std::vector<std::string> NullWhenEmpty;
};

// S is Inner when reading and const Inner when writing. The constraint also keeps this template
// distinct from the one for Sample, whose signature is otherwise identical.
template <typename S, typename V>
requires RecordRef<S, Inner>
void Members(S& r, V& v) {
  v("name", r.Name);
  v("count", r.Count, When::kOmitEmpty);
}

template <typename S, typename V>
requires RecordRef<S, Sample>
void Members(S& r, V& v) {
  v("text", r.Text);
  v("flag", r.Flag, When::kOmitEmpty);
  v("signed", r.Signed);
  v("unsigned", r.Unsigned, When::kOmitEmpty);
  v("real", r.Real, When::kOmitEmpty);
  v("list", r.List);
  v("nested", r.Nested);
  v("items", r.Items, When::kOmitEmpty);
  v("raw", r.Raw, When::kOmitEmpty);
  v("optional", r.Optional, When::kOmitEmpty);
  v("nullable", r.NullWhenEmpty, When::kNullWhenEmpty);
}

namespace {

TEST(JsonRecord, WritesInListOrderAndLeavesEmptyMembersOut) {
  Sample s;
  // Members without a When stay even when empty. The rule applies at each level: "nested" is
  // written, but its zero "count" is left out.
  EXPECT_EQ(EncodeJson(Encode(s)).value(), R"({"text":"","signed":0,"list":[],"nested":{"name":""},"nullable":null})");

  s.Text = "<a>";
  s.Flag = true;
  s.Signed = -3;
  s.Unsigned = 18446744073709551615ull;
  s.Real = 1.5;
  s.List = {"x"};
  s.Nested = {"n", 2};
  s.Items = {{"i", 0}};
  // A braced list of string-keyed pairs builds an object. Its inner null is kept, since only the
  // member's value as a whole is checked for emptiness.
  s.Raw = nlohmann::ordered_json{{"z", 1}, {"a", nullptr}};
  s.NullWhenEmpty = {"c"};
  EXPECT_EQ(
      EncodeJson(Encode(s)).value(),
      R"({"text":"\u003ca\u003e","flag":true,"signed":-3,"unsigned":18446744073709551615,"real":1.5,)"
      R"("list":["x"],"nested":{"name":"n","count":2},"items":[{"name":"i"}],"raw":{"z":1,"a":null},"nullable":["c"]})");
}

TEST(JsonRecord, ReadsLeniently) {
  // A null list element is not dropped but becomes an empty item, so later elements keep their
  // positions.
  auto j = nlohmann::json::parse(
      R"({"text":"t","unknown":{"deep":[1]},"signed":null,"list":["a",null],"raw":[3,{"b":1}],"items":[null]})");
  Sample s;
  s.Signed = 9;  // reading starts from an empty record
  ASSERT_TRUE(Decode(j, s));
  EXPECT_EQ(s.Text, "t");
  EXPECT_EQ(s.Signed, 0);
  EXPECT_EQ(s.List, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(s.Items, (std::vector<Inner>{Inner{}}));
  EXPECT_EQ(s.Raw.dump(), R"([3,{"b":1}])");
}

TEST(JsonRecord, AMemberOfTheWrongTypeFailsTheRecord) {
  struct Case {
    const char* json;
    const char* want;
  };
  // Each level puts its key or index in front of the cause, giving "list: [1]: ..."; a wrong
  // top-level value has no prefix. 9223372036854775808 is one above the int64_t maximum, and 1e3
  // is parsed as a float despite its whole value.
  const Case cases[] = {
      {R"({"text":5})", "text: want a string, got number"},
      {R"({"flag":"yes"})", "flag: want a boolean, got string"},
      {R"({"signed":1.5})", "signed: want an integer, got number"},
      {R"({"signed":1e3})", "signed: want an integer, got number"},
      {R"({"signed":9223372036854775808})", "signed: integer out of range"},
      {R"({"unsigned":-1})", "unsigned: integer out of range"},
      {R"({"real":"1"})", "real: want a number, got string"},
      {R"({"list":"a"})", "list: want an array, got string"},
      {R"({"list":["a",1]})", "list: [1]: want a string, got number"},
      {R"({"nested":{"name":false}})", "nested: name: want a string, got boolean"},
      {R"({"nested":[]})", "nested: want an object, got array"},
      {R"([])", "want an object, got array"},
  };
  for (const auto& c : cases) {
    Sample s;
    auto r = Decode(nlohmann::json::parse(c.json), s);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().Text(), c.want) << c.json;
  }
}

}  // namespace
}  // namespace holvane::jsonrecord
