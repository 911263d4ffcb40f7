// The program's icon images, embedded from app/icons at build time.
#pragma once

#include <span>
#include <string_view>

namespace ledora::shell {

struct IconImage {
    int size;               // width and height in pixels
    std::string_view png;   // the PNG file's bytes
};

// 16, 24, 32, 48, 64, 128 and 256 pixels, smallest first.
std::span<const IconImage> icon_images();

}  // namespace ledora::shell
