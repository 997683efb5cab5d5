#pragma once
// Links to the outside world: the page hands them to the backend, which opens
// plain secure web addresses in the user's default browser and refuses the rest.
#include <functional>
#include <string>
#include <string_view>

namespace bv::ipc {
class Dispatcher;
}

namespace bv::app {

// Opens a URL with the desktop's default handler; throws bv::Error with the system's text.
using UrlOpener = std::function<void(const std::string& url)>;

// Checks the text and hands the URL to the opener, as the parser serialised it,
// so what was checked is what is launched. Throws bv::Error with "Invalid URL",
// "Only HTTPS links without embedded credentials can be opened", or the opener's text.
void open_external_url(std::string_view text, const UrlOpener& opener);

// Binds `open_external_url` (argument `url`, result null).
void register_commands(ipc::Dispatcher& dispatcher, UrlOpener opener);

}  // namespace bv::app
