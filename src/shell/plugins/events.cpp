/*
 * Registers the four event operations, each a thin synchronous call into the application through a
 * copy of the handle that its lambda holds. Arguments arrive already checked against the specs
 * beside them.
 */
#include "shell/application.hpp"
#include "shell/plugins/plugins.hpp"

namespace shell::plugins {

using ojson = nlohmann::ordered_json;

void install_events(PluginRouter& router, AppHandle app) {
  router.add("event", "listen",
             {{{"event", PluginArgType::String}}, SyncOperation([app](const PluginCall& c) -> PluginResult {
                // What the application's listen returns goes back to the page as JSON.
                return ojson(app.app().listen(c.window, c.args.str("event")));
              })});
  router.add("event", "unlisten",
             {{{"id", PluginArgType::Integer}}, SyncOperation([app](const PluginCall& c) -> PluginResult {
                // The calling window is passed with the number, so the application knows who asks.
                app.app().unlisten(c.window, c.args.integer("id"));
                return ojson(nullptr);
              })});
  // An omitted payload is emitted as null, just like one sent as null.
  router.add("event", "emit",
             {{{"event", PluginArgType::String}, {"payload", PluginArgType::Any, Need::Optional}},
              SyncOperation([app](const PluginCall& c) -> PluginResult {
                (void)app.emit(c.args.str("event"), c.args.value("payload"));
                return ojson(nullptr);
              })});
  router.add("event", "emit_to",
             {{{"target", PluginArgType::String},
               {"event", PluginArgType::String},
               {"payload", PluginArgType::Any, Need::Optional}},
              SyncOperation([app](const PluginCall& c) -> PluginResult {
                (void)app.emit_to(c.args.str("target"), c.args.str("event"), c.args.value("payload"));
                // The page gets null whatever emit_to returned, as its result is dropped above.
                return ojson(nullptr);
              })});
}

}  // namespace shell::plugins
