// The display names of Plustek product ids and the set of ids the driver can drive.
#include "usb/model_names.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lumivex {
namespace {

TEST(ModelName, KnownProductIDsNameTheModelWhateverTheDeviceSays) {
    struct Case {
        uint16_t productID;
        const char* name;
    };
    const Case cases[] = {
        {0x0807, "OpticFilm 7200"},  {0x0C04, "OpticFilm 7200"},     {0x0C07, "OpticFilm 7200"},
        {0x0C12, "OpticFilm 7300"},  {0x0C13, "OpticFilm 7500i"},    {0x0C3A, "OpticFilm 7400"},
        {0x0C3B, "OpticFilm 7600i"}, {0x130C, "OpticFilm 8100"},     {0x1824, "OpticFilm 8100"},
        {0x130D, "OpticFilm 8200i"}, {0x181F, "OpticFilm 8300i SE"}, {0x1825, "OpticFilm 8200i SE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.productID);
        EXPECT_EQ(modelName(c.productID, ""), c.name);
        EXPECT_EQ(modelName(c.productID, "USB Scanner"), c.name);
    }
}

TEST(ModelName, UnknownProductIDsFallBackToTheDevicesNameThenAGenericOne) {
    EXPECT_EQ(modelName(0x1830, "OpticFilm 135"), "OpticFilm 135");
    EXPECT_EQ(modelName(0x1830, ""), "Plustek Scanner");
    EXPECT_EQ(modelName(0x0000, ""), "Plustek Scanner");
    // Neighbours of listed ids are not taken for them.
    EXPECT_EQ(modelName(0x1823, ""), "Plustek Scanner");
    EXPECT_EQ(modelName(0x1826, "X"), "X");
}

TEST(SupportedProductIDs, OnlyTheOpticFilm8100V2) {
    EXPECT_THAT(supportedProductIDs(), ::testing::ElementsAre(0x1824));
    EXPECT_TRUE(isSupportedProductID(0x1824));
    // The other OpticFilm 8100 product id shares the name but is not driven.
    EXPECT_FALSE(isSupportedProductID(0x130C));
    EXPECT_FALSE(isSupportedProductID(0x1830));
}

}  // namespace
}  // namespace lumivex
