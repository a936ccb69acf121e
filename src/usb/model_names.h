// Product ids of the Plustek film scanners and the names a list of attached devices shows
// for them. Only the OpticFilm 8100 (V2) is driven; the others are named so that the user
// sees which scanner is attached and why it cannot be used.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace lumivex {

// The product ids the driver can drive: the OpticFilm 8100 (V2), 07b3:1824.
const std::set<uint16_t>& supportedProductIDs();
bool isSupportedProductID(uint16_t productID);

// The display name for a device of vendor 0x07B3: the model name for a known product id,
// else the device's own product string when it has one, else "Plustek Scanner".
std::string modelName(uint16_t productID, std::string_view productName);

}  // namespace lumivex
