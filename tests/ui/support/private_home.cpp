// Every desktop test program keeps its settings and scanner log away from the user's, also when
// it is run by hand without CTest: before any test starts it points the configuration and state
// folders at a fresh folder of its own, and removes that folder when the program ends.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

class PrivateHome {
  public:
    PrivateHome() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "lumivex-ui-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            return;  // the tests then fail on the folders they cannot write, not silently
        }
        folder_ = pattern;
        ::setenv("XDG_CONFIG_HOME", (folder_ / "config").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (folder_ / "state").c_str(), 1);
    }
    ~PrivateHome() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

  private:
    std::filesystem::path folder_;
};

const PrivateHome privateHome;

}  // namespace
