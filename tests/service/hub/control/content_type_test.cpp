#include "service/hub/control/content_type.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace morvane::hub {
namespace {

TEST(ContentTypeTest, AcceptsOnlyApplicationJsonMediaTypes) {
  struct Case {
    std::string_view value;
    bool json;
  };
  const Case cases[] = {
      {"application/json", true},
      {"Application/JSON; charset=utf-8", true},
      {"application/json;charset=\"utf-8\"", true},
      {"application/json ; charset=utf-8 ;\tq=1", true},
      {"application/json;", true},
      {"\tapplication/json ", true},
      {"application/json+foo", true},
      {"application/json; p=\"a \\\" ; b\"", true},
      {"application/vnd.api+json", false},
      {"application/json+foo+bar", false},
      {"application/jsonx", false},
      {"text/plain", false},
      {"text/json", false},
      {"application", false},
      {"application/", false},
      {"/json", false},
      {"", false},
      {"application /json", false},
      {"application/ json", false},
      {"application/json charset=utf-8", false},
      {"application/json; charset", false},
      {"application/json; charset=", false},
      {"application/json; =utf-8", false},
      {"application/json; charset=\"utf-8", false},
      {"application/json, text/plain", false},
      {"application/json\r", false},
      {"application/json\x7f", false},
      {"application/json; charset=\xc3\xa9", false},
      {std::string_view("application/json\0", 17), false},
  };
  for (const auto& [value, json] : cases) {
    EXPECT_EQ(is_json_content_type(value), json) << "value: " << value;
  }
}

}  // namespace
}  // namespace morvane::hub
