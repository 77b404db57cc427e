// The outputs of a Wayland compositor as it lays them out: each wl_output's logical
// position and size from xdg-output, in the order the compositor announces them.
// wlroots compositors (sway, Hyprland, river, ...) and KWin describe their outputs
// this way; Mutter's display configuration is read on the session bus instead.
#pragma once

#include <string>
#include <vector>

#include "capture/screen_source.hpp"
#include "core/result.hpp"

namespace qm::capture {

// display: as for wl_display_connect; empty means $WAYLAND_DISPLAY (else "wayland-0").
// Fails when there is no compositor to talk to, when it offers no xdg-output, or when
// it does not answer within a few seconds.
Result<std::vector<Screen>> list_wayland_outputs(const std::string& display = {});

}  // namespace qm::capture
