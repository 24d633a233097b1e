#pragma once
// The whole application started in this process on the GTK shell, as `orvane` starts it, for the desktop
// tests and benchmarks: the main loop is pumped by the caller, and pages are driven with scripts. The
// connectivity probe dials a closed loopback port, so nothing leaves the machine. Main thread only.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _SoupServer SoupServer;

namespace shell {
class Shell;
namespace gtk {
class Backend;
}
}

namespace desktop {

enum class Display { Usable, Absent, Unusable };
// Usable: GTK opened the display. Unusable: the run asked for a desktop (ORVANE_DESKTOP=1) and there is no
// DISPLAY or GTK cannot open it. Absent: the same without the request, for runs that skip. Opening it points
// the XDG data, cache and configuration folders at a fresh temporary one, removed at exit or by
// `remove_data_dir`, which also holds the application's data directory and the run's home folder (`HOME`),
// where a web view would save the files it downloads.
Display open_display();

// Starts the application once per process (later calls return the same one); after `open_display`.
util::Result<shell::Shell*> start_app();
// For a process that leaves without running its exit handlers.
void remove_data_dir();

// The GTK backend the application runs on; after `open_display` found the display usable.
shell::gtk::Backend& gtk_backend();

// Runs the main loop until `done` holds or `timeout` passes; whether `done` held.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// The web view of the window labelled `label`; null when there is none.
WebKitWebView* web_view(std::string_view label);

// Runs `body` as the body of an async function in the page (in the script world named `world`, the page's
// own when null) and waits for its outcome: the JSON text of the value it returns, or the text of what it
// throws or rejects with.
util::Result<std::string> call_in_page(std::string_view label, std::string_view body,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(20),
                                       const char* world = nullptr);

// Evaluates `script` in the page and waits for its result, as JSON text.
util::Result<std::string> evaluate(std::string_view label, std::string_view script,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Waits until the page in `label` has loaded from the application's origin and its bridge answers.
util::Result<void> wait_for_page(std::string_view label, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Waits until the web view of `label` shows `address` and loads nothing more.
util::Result<void> wait_for_load(std::string_view label, std::string_view address,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A web page from elsewhere: one HTML text for every path but those given answers of their own, from a
// loopback port, answered on the main loop (so while `pump_until` runs).
class PageServer {
 public:
  static util::Result<std::unique_ptr<PageServer>> start(std::string html);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // `path` is answered with `body` of the media type `type` and the extra `headers`.
  void answer(std::string path, std::string type, std::string body,
              std::vector<std::pair<std::string, std::string>> headers = {});
  // `http://127.0.0.1:<port>` followed by `path`.
  std::string url(std::string_view path) const;
  // The requests answered so far.
  int requests() const { return requests_; }

 private:
  explicit PageServer(std::string html) : html_(std::move(html)) {}

  struct Answer {
    std::string type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  std::string html_;
  std::map<std::string, Answer, std::less<>> answers_;
  SoupServer* server_ = nullptr;
  unsigned port_ = 0;
  int requests_ = 0;
};

}  // namespace desktop
