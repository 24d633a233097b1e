#pragma once
// The stdio `sim` actions that drive and read the simulated desktop services:
//
//   fn          {flags}                                                      → {delivered}
//   ax          {trusted, prompt_grants, focused_role, tap_fails, source_fails} → the Accessibility state
//   pasteboard  {set_text, set_image, open_error, write_error}               → {text, kind, writes}
//   key_events  {source_fails, fail_events: [{key, down}]}                   → [{key, down, flags}]
//   workspace   {frontmost, running}                                         → {activated}
//   opened      —                                                            → [[argument, …], …]
//
// A field left out keeps its value; null clears an optional one.
#include "platform/sim/sim_system_services.hpp"

namespace app::headless {

void register_system_sim_actions(const platform::sim::SimSystemServices& services);

}  // namespace app::headless
