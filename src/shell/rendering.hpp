// Whether the web view's OpenGL would be a software rasteriser (Mesa's llvmpipe and
// kin): then every shader is compiled on the processor, and drawing the page there
// costs less than driving GL with it.
#pragma once

#include <string_view>

namespace qm::shell {

struct GlHints {
    std::string_view libgl_always_software;  // LIBGL_ALWAYS_SOFTWARE, empty when unset
    std::string_view gallium_driver;         // GALLIUM_DRIVER, empty when unset
    bool render_node = false;                // a GPU render node (/dev/dri/renderD*) exists
};

bool software_gl(const GlHints& hints);

// The hints of this process: its environment and the device folder.
bool software_gl_here();

}  // namespace qm::shell
