/*
 * Parses a link, refuses all but credential-free HTTPS with a host, and passes the rest to the
 * opener bound into the IPC command.
 */
#include "app/external_links.hpp"

#include "ipc/dispatcher.hpp"
#include "core/error.hpp"
#include "core/url.hpp"

namespace bv::app {

void open_external_url(std::string_view text, const UrlOpener& opener) {
  auto url = bv::url::parse(text);
  if (!url) throw Error("Invalid URL");
  if (url->scheme != "https" || !url->host || url->host->empty() || !url->username.empty() ||
      !url->password.empty())
    throw Error("Only HTTPS links without embedded credentials can be opened");
  opener(url->href());
}

void register_commands(ipc::Dispatcher& dispatcher, UrlOpener opener) {
  // The handler owns the opener, since the parameter is gone once register_commands returns.
  dispatcher.bind("open_external_url", [opener = std::move(opener)](const ipc::Args& args) -> Json {
    open_external_url(args.text("url"), opener);
    return Json(nullptr);
  });
}

}  // namespace bv::app
