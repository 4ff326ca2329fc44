#pragma once

#include <string_view>

namespace morvane::hub {

/// True when a Content-Type value names JSON: visible ASCII and tabs only, type "application"
/// and subtype "json" (ASCII case-insensitive); parameters allowed; a "+suffix" is not compared.
bool is_json_content_type(std::string_view value) noexcept;

}  // namespace morvane::hub
