// The program's own image, 512 × 512 RGBA, carried inside the program (the
// build writes src/desktop/icon.png into it): the About box's logo and the
// windows' default icon.
#pragma once

#include <span>

namespace app_lib::desktop {

std::span<const unsigned char> program_icon_png();

} // namespace app_lib::desktop
