// InspectorView: the settings panel on the right of the window — film kind, resolution, size
// estimate, selection and orientation; image correction with a histogram; output.
//
// It is a view of the settings it is given and reports every edit with `settingsEdited` (the
// whole settings after the change), which its owner stores and hands back through
// `setSettings`. Handing settings back never reports an edit.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "app/settings.h"
#include "asic/gl128_model.h"
#include "base/norm_rect.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;

namespace lumivex {

class HistogramView;

// The resolutions offered: the scanner's, plus the stored one when the scanner lacks it (so
// the current value is always a choice), ascending.
std::vector<int> resolutionChoices(const std::optional<ScannerInfo>& scanner, int current);

inline constexpr char kMultiExposureTip[] =
    "Scans twice with a short and a long exposure and merges them. Recovers detail in dense "
    "negatives but takes about twice as long.";
inline constexpr char kMultiExposureUnavailableTip[] =
    "Multi-exposure is not available for this scanner at this resolution.";
inline constexpr char kAutoLevelsTip[] =
    "On: levels are measured from the selection for every scan.\nOff: the current levels are "
    "kept, so a whole roll gets the same exposure.";

class InspectorView : public QWidget {
    Q_OBJECT

  public:
    // Sliders run over −1…1 in this many steps, fine enough to read as continuous.
    static constexpr int kSliderSteps = 1000;

    explicit InspectorView(QWidget* parent = nullptr);

    void setSettings(const ScanSettings& settings);
    void setScannerInfo(const std::optional<ScannerInfo>& scanner);
    void setSummary(const QString& summary);
    void setCrop(const NormRect& crop);
    void setMultiExposureAvailable(bool available);
    // While an activity runs the whole form is disabled.
    void setBusy(bool busy);

    const ScanSettings& settings() const { return settings_; }

    // As wide as the form's widest row; the panel scrolls vertically only.
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

    HistogramView* histogram() const { return histogram_; }

    // The controls, for the window's tests and screenshots.
    QComboBox* kindPicker() const { return kind_; }
    QComboBox* resolutionPicker() const { return resolution_; }
    QLabel* sizeLabel() const { return size_; }
    QPushButton* selectEntireFrameButton() const { return entireFrame_; }
    QComboBox* rotationPicker() const { return rotation_; }
    QCheckBox* flipToggle() const { return flip_; }
    QCheckBox* multiExposureToggle() const { return multiExposure_; }
    QCheckBox* autoLevelsToggle() const { return autoLevels_; }
    QSlider* brightnessSlider() const { return brightness_; }
    QSlider* contrastSlider() const { return contrast_; }
    QComboBox* clipPicker() const { return clip_; }
    QPushButton* resetButton() const { return reset_; }
    QLabel* folderIcon() const { return folderIcon_; }
    QLabel* folderLabel() const { return folder_; }
    QPushButton* chooseFolderButton() const { return chooseFolder_; }
    QLineEdit* nameField() const { return name_; }
    QComboBox* formatPicker() const { return format_; }
    QComboBox* bitDepthPicker() const { return bitDepth_; }
    QCheckBox* openAfterScanToggle() const { return openAfterScan_; }

  signals:
    void settingsEdited(const lumivex::ScanSettings& settings);
    void selectEntireFrameClicked();
    void chooseFolderClicked();

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    QWidget* buildGeneralSection();
    QWidget* buildCorrectionSection();
    QWidget* buildOutputSection();
    void edit(const std::function<void(ScanSettings&)>& change);
    void resetCorrections();
    void showSettings();
    void showResolutions();
    void showFolder();
    void updateEnabling();

    ScanSettings settings_;
    std::optional<ScannerInfo> scanner_;
    NormRect crop_;
    bool multiExposureAvailable_ = false;

    QWidget* form_ = nullptr;
    QComboBox* kind_ = nullptr;
    QComboBox* resolution_ = nullptr;
    QLabel* size_ = nullptr;
    QPushButton* entireFrame_ = nullptr;
    QComboBox* rotation_ = nullptr;
    QCheckBox* flip_ = nullptr;
    QCheckBox* multiExposure_ = nullptr;
    QCheckBox* autoLevels_ = nullptr;
    QSlider* brightness_ = nullptr;
    QSlider* contrast_ = nullptr;
    QComboBox* clip_ = nullptr;
    QPushButton* reset_ = nullptr;
    HistogramView* histogram_ = nullptr;
    QLabel* folderIcon_ = nullptr;
    QLabel* folder_ = nullptr;
    QPushButton* chooseFolder_ = nullptr;
    QLineEdit* name_ = nullptr;
    QComboBox* format_ = nullptr;
    QComboBox* bitDepth_ = nullptr;
    QCheckBox* openAfterScan_ = nullptr;
};

}  // namespace lumivex
