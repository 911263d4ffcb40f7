/*
 * Hands out the program's icons as one fixed table.
 */
#include "shell/icons.h"

#include <array>

namespace ledora::shell {

// Generated from app/icons/<size>x<size>.png.
std::string_view icon_png_16();
std::string_view icon_png_24();
std::string_view icon_png_32();
std::string_view icon_png_48();
std::string_view icon_png_64();
std::string_view icon_png_128();
std::string_view icon_png_256();

std::span<const IconImage> icon_images() {
    // Static because the returned span only points into the array; a plain local would leave
    // callers with a dangling view.
    static const std::array<IconImage, 7> images{{
        {16, icon_png_16()},
        {24, icon_png_24()},
        {32, icon_png_32()},
        {48, icon_png_48()},
        {64, icon_png_64()},
        {128, icon_png_128()},
        {256, icon_png_256()},
    }};
    return images;
}

}  // namespace ledora::shell
