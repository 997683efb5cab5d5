#pragma once
#include <string>
#include <string_view>

namespace bv::http {

// The standard reason phrase of an HTTP status code ("Not Found" for 404), or "" for a
// code without one.
std::string_view reason_phrase(int status);

// "404 Not Found"; a code without a reason phrase gives just the number.
std::string status_line(int status);

}  // namespace bv::http
