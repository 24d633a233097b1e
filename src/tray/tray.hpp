#pragma once
// The menu-bar status item: its image tells whether a live transcription is recording; a left click
// brings the main window back; a right click, or a left click with Control, opens "Show Orvane" and
// "Quit Orvane".
#include "platform/menu.hpp"
#include "platform/status_bar.hpp"
#include "shell/app.hpp"

namespace tray {

// Creates the status item and its menu; once, on the main thread, from the setup step.
void init(const shell::AppHandle& app);
// Switches the image, from any thread: the change is posted to the main thread.
void set_recording(bool recording);

// The item and its menu once made (null before), for readers of the simulated platform.
platform::StatusItem* status_item();
platform::Menu* menu();

}  // namespace tray
