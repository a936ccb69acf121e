#include "usb/model_names.h"

#include <array>
#include <utility>

#include "usb/scanner_source.h"

namespace lumivex {
namespace {

// Several models went through more than one product id over their production (the 7200
// and the 8100 among them), so a name can appear more than once.
constexpr std::array<std::pair<uint16_t, std::string_view>, 12> kModelNames{{
    {0x0807, "OpticFilm 7200"},
    {0x0C04, "OpticFilm 7200"},
    {0x0C07, "OpticFilm 7200"},
    {0x0C12, "OpticFilm 7300"},
    {0x0C13, "OpticFilm 7500i"},
    {0x0C3A, "OpticFilm 7400"},
    {0x0C3B, "OpticFilm 7600i"},
    {0x130C, "OpticFilm 8100"},
    {0x1824, "OpticFilm 8100"},
    {0x130D, "OpticFilm 8200i"},
    {0x181F, "OpticFilm 8300i SE"},
    {0x1825, "OpticFilm 8200i SE"},
}};

}  // namespace

const std::set<uint16_t>& supportedProductIDs() {
    static const std::set<uint16_t> ids{kOpticFilm8100V2ProductID};
    return ids;
}

bool isSupportedProductID(uint16_t productID) {
    return supportedProductIDs().contains(productID);
}

std::string modelName(uint16_t productID, std::string_view productName) {
    for (const auto& [id, name] : kModelNames) {
        if (id == productID) {
            return std::string(name);
        }
    }
    if (!productName.empty()) {
        return std::string(productName);
    }
    return "Plustek Scanner";
}

}  // namespace lumivex
