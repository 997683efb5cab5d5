// Benchmark of the agent's page tools in WebKitGTK: the time of read() on pages of 1,000
// and 10,000 interactive elements, and what a click costs the agent with and without a
// navigation (the settle pause, then the wait for the new page). The panel is the real
// one (GtkPanelHost over a window's GtkOverlay), the pages come from 127.0.0.1.
//
//   xvfb-run -a build/bench/bv_page_tools_bench [runs]
#include <gtk/gtk.h>
#include <httplib.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/gtk/panel_host.hpp"
#include "web/browser/browser.hpp"
#include "web/browser/page_tools.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Four kinds of element take turns by i % 4, so a count of 1,000 gives 250 of each, and i = 5
// becomes a link to /page/5. The title is "n" plus the count, which is also the route's name and
// what wait_loaded compares.
std::string element_page(int count) {
  std::string html = "<!doctype html><html><head><meta charset=utf-8><title>n" + std::to_string(count) +
                     "</title></head><body><h1>Elements</h1>";
  for (int i = 0; i < count; ++i) {
    switch (i % 4) {
      case 0: html += "<button>Button " + std::to_string(i) + "</button>"; break;
      case 1: html += "<a href=\"/page/" + std::to_string(i) + "\">Link " + std::to_string(i) + "</a> "; break;
      case 2: html += "<label>Field " + std::to_string(i) + " <input name=\"f" + std::to_string(i) + "\"></label>"; break;
      default: html += "<div role=\"button\" aria-label=\"Role " + std::to_string(i) + "\">r</div>"; break;
    }
  }
  return html + "</body></html>";
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Times in milliseconds; low is the fastest run and high the slowest.
struct Stats {
  double median = 0, low = 0, high = 0;
};
// Sorts its own copy. The list must not be empty. With 5 values the median is v[2]; with an even
// count it is the upper of the two middle values, so 4 values also give v[2].
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

// Polls every 10 ms for up to 30 seconds and returns false on timeout. Both conditions are needed:
// the title tells the wanted page from the one before it, and the flag tells that loading has
// ended. It blocks its caller, so it belongs on a thread other than the GTK one.
bool wait_loaded(bv::browser::BrowserState& state, const std::string& title) {
  const auto end = Clock::now() + 30s;
  while (Clock::now() < end) {
    auto s = state.status();
    if (s.title == title && !s.loading) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 1, so stats never gets an empty list.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  gtk_init(&argc, &argv);

  httplib::Server server;
  // The handlers hold these strings by reference, so they must live until the server thread is
  // joined.
  const std::string small = element_page(1000), large = element_page(10000);
  server.Get("/n1000", [&](const httplib::Request&, httplib::Response& res) { res.set_content(small, "text/html"); });
  server.Get("/n10000", [&](const httplib::Request&, httplib::Response& res) { res.set_content(large, "text/html"); });
  server.Get("/click", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><title>click</title><button id=stay>Stay</button><a id=go href=/next>Go</a>",
                    "text/html");
  });
  server.Get("/next", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><title>next</title><p>Next page</p>", "text/html");
  });
  // Binding comes before the thread starts because the system picks the port and the address below
  // needs it.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  const std::string site = "http://127.0.0.1:" + std::to_string(port);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1400, 900);
  GtkWidget* overlay = gtk_overlay_new();
  GtkWidget* main_view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(overlay), main_view);
  gtk_container_add(GTK_CONTAINER(window), overlay);
  gtk_widget_show_all(window);

  // A writable array, since mkdtemp replaces the X characters in place.
  char folder[] = "/tmp/bv-page-tools-bench-XXXXXX";
  if (!mkdtemp(folder)) return 1;
  auto state = std::make_shared<bv::browser::BrowserState>();
  state->attach(std::make_shared<bv::platform::gtk::GtkPanelHost>(GTK_OVERLAY(overlay), main_view, folder));

  int status = 0;
  // The measurements block, while GTK and WebKit need their main loop running, so they get a
  // thread of their own and the main thread stays in gtk_main.
  std::thread driver([&] {
    try {
      const bv::browser::Bounds place{400, 40, 980, 840};
      std::printf("| measure | median | fastest | slowest | runs |\n|---|---|---|---|---|\n");
      for (const int count : {1000, 10000}) {
        const std::string title = "n" + std::to_string(count);
        state->open(site + "/" + title, place);
        if (!wait_loaded(*state, title)) throw std::runtime_error("page " + title + " did not load");
        std::vector<double> times;
        std::size_t listed = 0;
        for (int i = 0; i < runs; ++i) {
          const auto start = Clock::now();
          // The timed span covers building the script, running it in the page and getting the
          // parsed answer back.
          const bv::Json answer = state->eval_json(bv::browser::read_script(site));
          times.push_back(ms(Clock::now() - start));
          // Keeps the count of the last run, printed beside the page's own count to show whether
          // the tool listed fewer elements.
          listed = answer["elements"].size();
        }
        const Stats s = stats(times);
        std::printf("| read() on %d elements (%zu listed) | %.0f ms | %.0f ms | %.0f ms | %d |\n", count, listed,
                    s.median, s.low, s.high, runs);
      }
      std::vector<double> stay, go;
      for (int i = 0; i < runs; ++i) {
        // Reloaded for each run because the previous run's second click left the panel on the next
        // page.
        state->open(site + "/click", std::nullopt);
        if (!wait_loaded(*state, "click")) throw std::runtime_error("click page did not load");
        auto start = Clock::now();
        // The button goes first, as the link leaves the page that holds both.
        state->agent_click("#stay");
        stay.push_back(ms(Clock::now() - start));
        start = Clock::now();
        state->agent_click("#go");
        go.push_back(ms(Clock::now() - start));
        // Checked at once, with no wait of its own: the click's time counts as a navigation only
        // if the new title is there when agent_click returns.
        if (state->status().title != "next") throw std::runtime_error("the link did not navigate");
      }
      const Stats a = stats(stay), b = stats(go);
      std::printf("| click, no navigation | %.0f ms | %.0f ms | %.0f ms | %d |\n", a.median, a.low, a.high, runs);
      std::printf("| click that navigates | %.0f ms | %.0f ms | %.0f ms | %d |\n", b.median, b.low, b.high, runs);
      state->close();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "benchmark failed: %s\n", e.what());
      status = 1;
    }
    // Placed after the catch so that a failed run also ends the main loop; otherwise gtk_main
    // would not return. The idle callback makes the quit call run on the main thread.
    g_idle_add([](gpointer) -> gboolean {
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }, nullptr);
  });
  gtk_main();
  // Joining first makes the driver's last write to status visible here. Stopping the server then
  // lets its thread leave listen_after_bind, so the second join can finish before the folder is
  // removed.
  driver.join();
  server.stop();
  serving.join();
  std::filesystem::remove_all(folder);
  return status;
}
