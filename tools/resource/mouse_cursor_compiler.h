#pragma once
// Compiles a mouse cursor source (config text, "<name>.mouse_cursor") and the PNG image it
// names into "mouse_cursor" resource bytes (resource/resource_types.h), with the writer of
// resource/resource_writer.h. `Window.set_cursor("<name>")` shows the result.
//
// Source layout:
//
//   image = "pointer.png"   // a PNG beside this file (a relative path starts at the source's
//                           // directory): 8 bits per channel, grey, grey-alpha, RGB or RGBA,
//                           // at most 256 x 256 pixels; its alpha is the cursor's
//   hot_spot = [1 1]        // the pixel that points, x from the left and y from the top
//                           // edge, inside the image (default [0 0])
//
// The image's pixels become blue, green, red, alpha with the rows bottom-up, as the
// resource holds them. Errors read "<line>: <what>" where a line is known.

#include "foundation/types.h"

#include <string>
#include <vector>

namespace tallow {

/// Compiles a source; `directory` is where a relative image path starts ("" for the current
/// one). False with `error` for a source the layout does not describe or an image that
/// cannot be read.
bool compile_mouse_cursor_source(const char *text, u64 size, const std::string &directory, std::vector<u8> &out,
                                 std::string &error);

} // namespace tallow
