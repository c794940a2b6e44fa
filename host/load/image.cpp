// Input files for the loader, checked by the shared application image rules.
#include "image.hpp"

namespace kestrel::load {

Image load_image(const std::string &path)
{
    try {
        const board::ElfImage file = board::ElfImage::load(path, APP_START, APP_MAX);
        return {board::application_image(file), file.format()};
    } catch (const std::exception &e) {
        throw ImageError(e.what());
    }
}

} // namespace kestrel::load
