/*
 * Builds the settings form and keeps its controls and one `ScanSettings` copy in step, in both
 * directions. A user's change goes from a control through `edit`, which updates the copy,
 * refreshes which controls are enabled and emits the whole settings. Settings from outside enter
 * through `setSettings`, which redraws the controls with their signals blocked, so nothing echoes
 * back as an edit. Scanner, crop and multi-exposure availability arrive through their own setters
 * and affect only what is offered or enabled, not the stored settings. The three section builders
 * must run before anything is shown, since the show methods use the controls they create.
 */
#include "ui/inspector_view.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSlider>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "ui/crop_geometry.h"
#include "ui/histogram_view.h"
#include "ui/icons.h"

namespace lumivex {

namespace {

// One picker entry. The value becomes the item's data, and handlers read it back from there, so
// entries can be reordered without touching them. Enums are stored as int, which is also how
// `showSettings` looks them up.
struct Choice {
    const char* text;
    QVariant value;
};

const Choice kKinds[] = {{"Black & White Negative", int(FilmKind::bwNegative)},
                         {"Black & White Positive", int(FilmKind::bwPositive)}};
const Choice kRotations[] = {
    {"0°", 0}, {"90° clockwise", 90}, {"180°", 180}, {"90° counter-clockwise", 270}};
// Percentages. `resetCorrections` stores 0.1, so that entry should stay in the list.
const Choice kClipEnds[] = {{"None", 0.0}, {"0.1 %", 0.1}, {"0.5 %", 0.5}, {"1 %", 1.0}};
const Choice kFormats[] = {{"TIFF", int(OutputFormat::tiff)},
                           {"PNG", int(OutputFormat::png)},
                           {"JPEG", int(OutputFormat::jpeg)}};
const Choice kBitDepths[] = {{"16 bits", 16}, {"8 bits", 8}};

// The array length is deduced, so a table can grow without a change here.
template <size_t N>
QComboBox* picker(const Choice (&choices)[N], QWidget* parent) {
    auto* box = new QComboBox(parent);
    for (const Choice& choice : choices) {
        box->addItem(QString::fromUtf8(choice.text), choice.value);
    }
    return box;
}

// Shows `value` in the picker; a value outside its choices (written by hand or by the
// command line) is added, so the picker never claims another value than the stored one.
void showChoice(QComboBox* box, const QVariant& value, const QString& extraText) {
    int index = box->findData(value);
    // An added entry stays in the picker, so showing the same value again finds it and makes no
    // duplicate. A stored clip of 0.25, for example, becomes a fifth entry, "0.25 %", at index 4.
    if (index < 0) {
        box->addItem(extraText, value);
        index = box->count() - 1;
    }
    box->setCurrentIndex(index);
}

int sliderPosition(double value) {
    // Clamping comes first, so a stored value beyond the range rests at the end of the slider: 1.7
    // gives 1000, and -0.5 gives -500. Rounding picks the nearest step, so 0.2996 gives 300 rather
    // than 299.
    return int(std::lround(std::clamp(value, -1.0, 1.0) * InspectorView::kSliderSteps));
}

QSlider* adjustmentSlider(QWidget* parent) {
    auto* slider = new QSlider(Qt::Horizontal, parent);
    slider->setRange(-InspectorView::kSliderSteps, InspectorView::kSliderSteps);
    // An arrow key moves 10 steps, or 0.01 in the stored value; a page step moves 100, or 0.1.
    slider->setSingleStep(InspectorView::kSliderSteps / 100);
    slider->setPageStep(InspectorView::kSliderSteps / 10);
    return slider;
}

// A section of the grouped form: an optional header above a rounded box of rows.
QWidget* section(const QString& header, QFormLayout* rows, QWidget* parent) {
    auto* wrapper = new QWidget(parent);
    auto* column = new QVBoxLayout(wrapper);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    if (!header.isEmpty()) {
        auto* title = new QLabel(header, wrapper);
        QFont bold = title->font();
        bold.setBold(true);
        title->setFont(bold);
        title->setContentsMargins(4, 0, 0, 0);
        column->addWidget(title);
    }
    auto* box = new QFrame(wrapper);
    // The style rule selects by this name because QLabel derives from QFrame: a plain QFrame rule
    // would put a border around the labels inside as well.
    box->setObjectName(QStringLiteral("formSection"));
    box->setFrameShape(QFrame::StyledPanel);
    box->setStyleSheet(
        QStringLiteral("QFrame#formSection { border: 1px solid palette(mid); border-radius: 8px;"
                       " background: palette(base); }"));
    rows->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    rows->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    rows->setRowWrapPolicy(QFormLayout::DontWrapRows);
    rows->setContentsMargins(12, 10, 12, 10);
    rows->setHorizontalSpacing(10);
    rows->setVerticalSpacing(8);
    // The controls were created as children of the inspector. Installing the layout moves them
    // under this box, and so later under `form_`, which is what lets `setBusy` disable them all at
    // once. The box also takes ownership of `rows` here.
    box->setLayout(rows);
    column->addWidget(box);
    return wrapper;
}

}  // namespace

std::vector<int> resolutionChoices(const std::optional<ScannerInfo>& scanner, int current) {
    std::vector<int> list = scanner ? scanner->resolutions : std::vector<int>{};
    // With resolutions 1800, 3600 and 7200 and a stored 2400, the result is 1800, 2400, 3600,
    // 7200. Without a scanner it is the stored value alone. The list is sorted only after an
    // insertion; otherwise the scanner's own order is kept.
    if (std::find(list.begin(), list.end(), current) == list.end()) {
        list.push_back(current);
        std::sort(list.begin(), list.end());
    }
    return list;
}

InspectorView::InspectorView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("inspector"));
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    form_ = new QWidget(scroll);
    auto* column = new QVBoxLayout(form_);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(16);
    column->addWidget(buildGeneralSection());
    column->addWidget(buildCorrectionSection());
    column->addWidget(buildOutputSection());
    column->addStretch(1);
    // The form is handed over once its layout is filled, so the scroll area can size it from its
    // rows.
    scroll->setWidget(form_);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll);
    // Must stay last: it touches controls from all three sections. It also fills the resolution
    // picker, which is created empty.
    showSettings();
}

QWidget* InspectorView::buildGeneralSection() {
    auto* rows = new QFormLayout;
    kind_ = picker(kKinds, this);
    resolution_ = new QComboBox(this);
    size_ = new QLabel(QStringLiteral("—"), this);
    size_->setObjectName(QStringLiteral("sizeSummary"));
    size_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    size_->setWordWrap(true);
    QFont small = size_->font();
    small.setPointSizeF(small.pointSizeF() * 0.92);
    size_->setFont(small);
    size_->setForegroundRole(QPalette::PlaceholderText);
    entireFrame_ = new QPushButton(QStringLiteral("Select Entire Frame"), this);
    rotation_ = picker(kRotations, this);
    flip_ = new QCheckBox(QStringLiteral("Flip horizontally"), this);
    multiExposure_ = new QCheckBox(QStringLiteral("Multi-exposure"), this);

    rows->addRow(QStringLiteral("Kind:"), kind_);
    rows->addRow(QStringLiteral("Resolution:"), resolution_);
    rows->addRow(QStringLiteral("Size:"), size_);
    rows->addRow(QStringLiteral("Selection:"), entireFrame_);
    rows->addRow(QStringLiteral("Rotation:"), rotation_);
    rows->addRow(QString(), flip_);
    rows->addRow(QString(), multiExposure_);

    // `activated` fires only for a choice by the user, not when code sets the index. It also fires
    // when the current entry is picked again, so an edit can carry unchanged settings.
    connect(kind_, &QComboBox::activated, this, [this](int index) {
        const auto kind = FilmKind(kind_->itemData(index).toInt());
        edit([kind](ScanSettings& s) { s.adjustments.kind = kind; });
    });
    connect(resolution_, &QComboBox::activated, this, [this](int index) {
        const int dpi = resolution_->itemData(index).toInt();
        edit([dpi](ScanSettings& s) { s.resolution = dpi; });
    });
    // The button is only forwarded: `crop_` changes through `setCrop` alone.
    connect(entireFrame_, &QPushButton::clicked, this, &InspectorView::selectEntireFrameClicked);
    connect(rotation_, &QComboBox::activated, this, [this](int index) {
        const int degrees = rotation_->itemData(index).toInt();
        edit([degrees](ScanSettings& s) { s.orientation.rotation = degrees; });
    });
    // Unlike `activated`, `toggled` also fires when code changes the box, which is why
    // `showSettings` has to block it.
    connect(flip_, &QCheckBox::toggled, this, [this](bool on) {
        edit([on](ScanSettings& s) { s.orientation.flipHorizontal = on; });
    });
    connect(multiExposure_, &QCheckBox::toggled, this,
            [this](bool on) { edit([on](ScanSettings& s) { s.multiExposure = on; }); });
    return section({}, rows, this);
}

QWidget* InspectorView::buildCorrectionSection() {
    auto* rows = new QFormLayout;
    autoLevels_ = new QCheckBox(QStringLiteral("Automatic levels"), this);
    autoLevels_->setToolTip(QString::fromUtf8(kAutoLevelsTip));
    brightness_ = adjustmentSlider(this);
    contrast_ = adjustmentSlider(this);
    clip_ = picker(kClipEnds, this);
    reset_ = new QPushButton(QStringLiteral("Reset"), this);
    // The histogram is only created and placed here; its counts and levels are set by whoever
    // takes it from `histogram()`.
    histogram_ = new HistogramView(this);

    rows->addRow(QString(), histogram_);
    rows->addRow(QString(), autoLevels_);
    rows->addRow(QStringLiteral("Brightness:"), brightness_);
    rows->addRow(QStringLiteral("Contrast:"), contrast_);
    rows->addRow(QStringLiteral("Clip ends:"), clip_);
    auto* resetRow = new QHBoxLayout;
    resetRow->addWidget(reset_);
    resetRow->addStretch(1);
    rows->addRow(QString(), resetRow);

    connect(autoLevels_, &QCheckBox::toggled, this,
            [this](bool on) { edit([on](ScanSettings& s) { s.autoLevels = on; }); });
    connect(brightness_, &QSlider::valueChanged, this, [this](int position) {
        // The cast avoids an integer division, which would give 0 for nearly every position; 250
        // becomes 0.25. The signal fires throughout a drag, so one drag emits many edits.
        const double value = double(position) / kSliderSteps;
        edit([value](ScanSettings& s) { s.adjustments.brightness = value; });
    });
    connect(contrast_, &QSlider::valueChanged, this, [this](int position) {
        const double value = double(position) / kSliderSteps;
        edit([value](ScanSettings& s) { s.adjustments.contrast = value; });
    });
    connect(clip_, &QComboBox::activated, this, [this](int index) {
        const double percent = clip_->itemData(index).toDouble();
        edit([percent](ScanSettings& s) { s.adjustments.clipPercent = percent; });
    });
    connect(reset_, &QPushButton::clicked, this, &InspectorView::resetCorrections);
    return section(QStringLiteral("Image Correction"), rows, this);
}

QWidget* InspectorView::buildOutputSection() {
    auto* rows = new QFormLayout;
    folderIcon_ = new QLabel(this);
    folderIcon_->setFixedSize(16, 16);
    folder_ = new QLabel(this);
    folder_->setObjectName(QStringLiteral("folderName"));
    folder_->setMinimumWidth(40);
    // The label's text must not influence its width: a long folder name would otherwise widen the
    // panel, while `showFolder` cuts the name to the width the label is given.
    folder_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    chooseFolder_ = new QPushButton(QStringLiteral("Choose…"), this);
    auto* folderRow = new QHBoxLayout;
    folderRow->setSpacing(6);
    folderRow->addWidget(folderIcon_);
    folderRow->addWidget(folder_, 1);
    folderRow->addSpacing(4);
    folderRow->addWidget(chooseFolder_);

    name_ = new QLineEdit(this);
    name_->setPlaceholderText(QStringLiteral("Scan"));
    format_ = picker(kFormats, this);
    bitDepth_ = picker(kBitDepths, this);
    openAfterScan_ = new QCheckBox(QStringLiteral("Open in image viewer after scanning"), this);

    rows->addRow(QStringLiteral("Scan To:"), folderRow);
    rows->addRow(QStringLiteral("Name:"), name_);
    rows->addRow(QStringLiteral("Format:"), format_);
    rows->addRow(QStringLiteral("Bit depth:"), bitDepth_);
    rows->addRow(QString(), openAfterScan_);

    connect(chooseFolder_, &QPushButton::clicked, this, &InspectorView::chooseFolderClicked);
    connect(name_, &QLineEdit::textEdited, this, [this](const QString& text) {
        const std::string name = text.toStdString();
        // `edit` runs the change before it returns, so capturing the local name by reference is
        // enough.
        edit([&name](ScanSettings& s) { s.baseName = name; });
    });
    connect(format_, &QComboBox::activated, this, [this](int index) {
        const auto format = OutputFormat(format_->itemData(index).toInt());
        edit([format](ScanSettings& s) { s.format = format; });
    });
    connect(bitDepth_, &QComboBox::activated, this, [this](int index) {
        const int bits = bitDepth_->itemData(index).toInt();
        edit([bits](ScanSettings& s) { s.bitDepth = bits; });
    });
    connect(openAfterScan_, &QCheckBox::toggled, this,
            [this](bool on) { edit([on](ScanSettings& s) { s.openAfterScan = on; }); });
    return section(QStringLiteral("Output"), rows, this);
}

void InspectorView::edit(const std::function<void(ScanSettings&)>& change) {
    ScanSettings next = settings_;
    change(next);
    // Stored before the signal goes out: a slot that hands the same settings straight back finds
    // them equal in `setSettings`, and the controls are left alone. The signal carries the local
    // copy, so a nested `setSettings` cannot alter what later slots receive.
    settings_ = next;
    updateEnabling();
    emit settingsEdited(next);
}

void InspectorView::resetCorrections() {
    // Four separate changes, each stored (and re-rendering the preview where it differs) on
    // its own; kind, orientation and output stay.
    edit([](ScanSettings& s) { s.adjustments.brightness = 0; });
    edit([](ScanSettings& s) { s.adjustments.contrast = 0; });
    edit([](ScanSettings& s) { s.adjustments.clipPercent = 0.1; });
    edit([](ScanSettings& s) { s.autoLevels = true; });
    // `edit` does not move the controls, and handing back equal settings skips the redraw, so the
    // new values have to be shown here.
    showSettings();
}

void InspectorView::setSettings(const ScanSettings& settings) {
    // Compared before the assignment overwrites the old value. Equal settings leave the controls
    // untouched.
    const bool same = settings == settings_;
    settings_ = settings;
    if (!same) {
        showSettings();
    }
}

void InspectorView::setScannerInfo(const std::optional<ScannerInfo>& scanner) {
    scanner_ = scanner;
    showResolutions();
}

void InspectorView::setSummary(const QString& summary) {
    // A narrow panel wraps the summary between its parts, never inside "12.3 MB".
    const QString separator = QStringLiteral("  ·  ");
    QStringList parts = summary.split(separator);
    for (QString& part : parts) {
        // Only spaces within a part become non-breaking; the separator put back below keeps its
        // ordinary ones, where the line may wrap.
        part.replace(QLatin1Char(' '), QChar(0x00A0));
    }
    size_->setText(parts.join(separator));
}

void InspectorView::setCrop(const NormRect& crop) {
    crop_ = crop;
    updateEnabling();
}

void InspectorView::setMultiExposureAvailable(bool available) {
    // The check mark and the stored `multiExposure` stay as they are, so the user's choice
    // reappears once the mode is available again.
    multiExposureAvailable_ = available;
    multiExposure_->setToolTip(
        QString::fromUtf8(available ? kMultiExposureTip : kMultiExposureUnavailableTip));
    updateEnabling();
}

void InspectorView::setBusy(bool busy) {
    // Disabling the parent leaves each control's own flag intact, so `updateEnabling` may run
    // meanwhile and its result shows when the form is enabled again.
    form_->setEnabled(!busy);
}

// The blockers last until the method returns. A new control that reports through `toggled` or
// `valueChanged` needs an entry in the list, or loading settings would emit edits halfway through.
void InspectorView::showSettings() {
    // Showing settings is not editing them: no control reports a change meanwhile.
    const QSignalBlocker blockers[] = {
        QSignalBlocker(kind_),         QSignalBlocker(resolution_),    QSignalBlocker(rotation_),
        QSignalBlocker(flip_),         QSignalBlocker(multiExposure_), QSignalBlocker(autoLevels_),
        QSignalBlocker(brightness_),   QSignalBlocker(contrast_),      QSignalBlocker(clip_),
        QSignalBlocker(name_),         QSignalBlocker(format_),        QSignalBlocker(bitDepth_),
        QSignalBlocker(openAfterScan_)};
    const ScanSettings& s = settings_;
    showChoice(kind_, int(s.adjustments.kind), QString::fromUtf8(kKinds[0].text));
    showResolutions();
    showChoice(rotation_, s.orientation.rotation,
               QStringLiteral("%1°").arg(s.orientation.rotation));
    flip_->setChecked(s.orientation.flipHorizontal);
    multiExposure_->setChecked(s.multiExposure);
    autoLevels_->setChecked(s.autoLevels);
    // A slider the user is dragging keeps its own position.
    if (!brightness_->isSliderDown()) {
        brightness_->setValue(sliderPosition(s.adjustments.brightness));
    }
    if (!contrast_->isSliderDown()) {
        contrast_->setValue(sliderPosition(s.adjustments.contrast));
    }
    showChoice(clip_, s.adjustments.clipPercent,
               QStringLiteral("%1 %").arg(s.adjustments.clipPercent));
    const QString name = QString::fromStdString(s.baseName);
    // Setting the text moves the cursor to the end, which would disturb typing in the middle of a
    // name, so equal text is left alone.
    if (name_->text() != name) {
        name_->setText(name);
    }
    showChoice(format_, int(s.format), QStringLiteral("TIFF"));
    showChoice(bitDepth_, s.bitDepth, QStringLiteral("%1 bits").arg(s.bitDepth));
    openAfterScan_->setChecked(s.openAfterScan);
    showFolder();
    updateEnabling();
}

void InspectorView::showResolutions() {
    // Needed although `showSettings` blocks this picker too, because `setScannerInfo` comes here
    // directly. A nested blocker restores the state it found, so the outer one stays in force.
    const QSignalBlocker blocker(resolution_);
    resolution_->clear();
    for (int dpi : resolutionChoices(scanner_, settings_.resolution)) {
        resolution_->addItem(QStringLiteral("%1 dpi").arg(dpi), dpi);
    }
    // The lookup finds an entry because `resolutionChoices` includes the stored value.
    resolution_->setCurrentIndex(resolution_->findData(settings_.resolution));
}

void InspectorView::showFolder() {
    const QString path = QString::fromStdString(settings_.folderPath);
    const QFileInfo info(path);
    QIcon icon = QFileIconProvider().icon(info);
    if (icon.isNull()) {
        icon = uiIcon(UiIcon::folder);
    }
    folderIcon_->setPixmap(icon.pixmap(16, 16));
    folder_->setToolTip(path);
    // A path ending in a slash, such as "/", has no file name, so the whole path is shown instead.
    const QString name = info.fileName().isEmpty() ? path : info.fileName();
    // The floor of 40 matches the label's minimum width and covers calls made before the layout
    // has sized it. The full path stays readable in the tool tip.
    folder_->setText(
        folder_->fontMetrics().elidedText(name, Qt::ElideMiddle, std::max(folder_->width(), 40)));
}

QSize InspectorView::minimumSizeHint() const {
    // The horizontal scroll bar is off, so a narrower panel would cut rows off. The width of the
    // vertical bar is added because it takes its room from the form.
    const int scrollBar = style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    return {form_->minimumSizeHint().width() + scrollBar, 120};
}

QSize InspectorView::sizeHint() const {
    return {minimumSizeHint().width(), form_->sizeHint().height()};
}

void InspectorView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The folder name was cut for the old width, so it is cut again from the full path.
    showFolder();
}

// Derives the enabled states from `settings_`, `crop_` and `multiExposureAvailable_`, so code that
// changes one of them has to call this afterwards. Values are not touched: choosing JPEG disables
// the bit depth picker but keeps a stored 16.
void InspectorView::updateEnabling() {
    entireFrame_->setEnabled(!isEntireFrame(crop_));
    multiExposure_->setEnabled(multiExposureAvailable_);
    clip_->setEnabled(settings_.autoLevels);
    bitDepth_->setEnabled(settings_.format != OutputFormat::jpeg);
}

}  // namespace lumivex
