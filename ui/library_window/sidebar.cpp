/*
 * Lays out the window's left column and turns clicks into requests. A click does not change the
 * highlight here: the sidebar emits the wanted selection, and the owner answers through
 * showSelection(), while the rows take their selected look from the model. The list shows the
 * shared model directly, without a filter between them, so a view row is also a model row. The
 * list takes the spare height, which keeps the buttons and the lines below it at the bottom.
 */
#include "ui/library_window/sidebar.h"

#include <QBoxLayout>
#include <QListView>
#include <QPainter>

#include "library/vm_library.h"
#include "ui/library_window/machine_list_model.h"
#include "ui/library_window/sidebar_button.h"
#include "ui/library_window/sidebar_delegate.h"
#include "ui/widgets/app_mark.h"
#include "ui/widgets/text_label.h"
#include "ui/widgets/theme.h"

namespace kestrel::ui {

namespace {

// The fixed square size matters: the ellipse fills the widget's rectangle, so a stretched widget
// would show an oval.
class Dot : public QWidget {
public:
    explicit Dot(QWidget* parent) : QWidget(parent) { setFixedSize(5, 5); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Theme::accent);
        painter.drawEllipse(QRectF(rect()));
    }
};

QWidget* brandBlock(const std::filesystem::path& resources, QWidget* parent) {
    auto* brand = new QWidget(parent);
    brand->setObjectName(QStringLiteral("brand"));
    // A dynamic property marks the widget as a place to drag the window by. The sidebar sets the
    // same one on itself; the brand needs its own because it covers that part of the sidebar.
    brand->setProperty("windowDragArea", true);
    auto* row = new QHBoxLayout(brand);
    row->setContentsMargins(4, 0, 0, 0);
    row->setSpacing(10);
    row->addWidget(new AppMark(36, resources, brand));
    auto* lines = new QVBoxLayout;
    lines->setSpacing(2);
    // This stretch and the one after the texts centre the two lines against the 36-pixel mark.
    lines->addStretch();
    lines->addWidget(textLabel(QStringLiteral("Kestrel"), Theme::font(20, QFont::DemiBold), Theme::text, brand));
    lines->addWidget(
        textLabel(QStringLiteral("VIRTUAL MACHINES"), Theme::monospaced(8, QFont::Bold, 2), Theme::accent, brand));
    lines->addStretch();
    row->addLayout(lines);
    row->addStretch();
    return brand;
}

}  // namespace

Sidebar::Sidebar(MachineListModel& machines, const std::filesystem::path& resources, QWidget* parent)
    : QWidget(parent), machines_(machines) {
    setObjectName(QStringLiteral("sidebar"));
    setFixedWidth(width);
    setProperty("windowDragArea", true);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(14, 20, 14, 16);
    // No automatic spacing, so the gaps are exactly those added by hand and can differ: 24 below
    // the brand, 8 below the caption.
    column->setSpacing(0);
    column->addWidget(brandBlock(resources, this));
    column->addSpacing(24);

    allMachines_ = new SidebarButton(QStringLiteral("square.grid.2x2"), QStringLiteral("All machines"), this);
    allMachines_->setObjectName(QStringLiteral("allMachines"));
    // An empty optional stands for no machine, which is how the overview of the whole library is
    // asked for.
    connect(allMachines_, &QAbstractButton::clicked, this, [this] { emit selectionRequested(std::nullopt); });
    column->addWidget(allMachines_);
    column->addSpacing(22);

    auto* caption =
        textLabel(QStringLiteral("YOUR WORKSPACES"), Theme::monospaced(9, QFont::Bold, 1.4), Theme::muted, this);
    caption->setContentsMargins(10, 0, 0, 0);
    column->addWidget(caption);
    column->addSpacing(8);

    list_ = new QListView(this);
    list_->setObjectName(QStringLiteral("machineList"));
    list_->setAccessibleName(QStringLiteral("Your workspaces"));
    list_->setModel(&machines_);
    // The view does not take ownership of a delegate, so the list is given as its parent to have
    // it deleted with the list.
    list_->setItemDelegate(new SidebarDelegate(list_));
    list_->setUniformItemSizes(true);
    // Which machine is selected is kept in the model's data and drawn by the delegate. A selection
    // in the view would be a second record of it.
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Together with the hover attribute below, lets a row light up under the pointer while no
    // button is pressed.
    list_->setMouseTracking(true);
    list_->viewport()->setAttribute(Qt::WA_Hover);
    // Neither the viewport nor the list fills its background, so the surface colour from
    // paintEvent() shows behind the rows.
    list_->viewport()->setAutoFillBackground(false);
    list_->setAutoFillBackground(false);
    list_->setCursor(Qt::PointingHandCursor);
    connect(list_, &QListView::clicked, this,
            [this](const QModelIndex& index) { emit selectionRequested(machines_.id(index.row())); });
    // The only stretch in the column: a short list leaves its free space here, and a long one
    // scrolls instead of pushing the buttons down.
    column->addWidget(list_, 1);
    column->addSpacing(12);

    auto* settings = new SidebarButton(QStringLiteral("slider.horizontal.3"), QStringLiteral("Settings"), this);
    settings->setObjectName(QStringLiteral("settingsButton"));
    connect(settings, &QAbstractButton::clicked, this, &Sidebar::settingsRequested);
    column->addWidget(settings);
    auto* help = new SidebarButton(QStringLiteral("lifepreserver"), QStringLiteral("Setup & drivers"), this);
    help->setObjectName(QStringLiteral("helpButton"));
    connect(help, &QAbstractButton::clicked, this, &Sidebar::helpRequested);
    column->addWidget(help);
    column->addSpacing(12);

    auto* divider = new QWidget(this);
    divider->setObjectName(QStringLiteral("sidebarDivider"));
    divider->setFixedHeight(1);
    // A plain widget draws nothing by itself. Filling it with its palette's window colour, set
    // below, makes the one-pixel line.
    divider->setAutoFillBackground(true);
    QPalette dividerPalette = divider->palette();
    dividerPalette.setColor(QPalette::Window, Theme::withOpacity(Qt::white, 0.05));
    divider->setPalette(dividerPalette);
    column->addWidget(divider);
    column->addSpacing(12);

    auto* motto = new QHBoxLayout;
    motto->setContentsMargins(10, 0, 0, 0);
    motto->setSpacing(7);
    motto->addWidget(new Dot(this), 0, Qt::AlignVCenter);
    motto->addWidget(
        textLabel(QStringLiteral("LOCAL. PRIVATE. YOURS."), Theme::monospaced(8, QFont::Medium), Theme::text, this));
    motto->addStretch();
    column->addLayout(motto);
    column->addSpacing(4);
    auto* version = textLabel(QStringLiteral("0.1.0 \u00B7 Preview"), Theme::font(10), Theme::muted, this);
    version->setContentsMargins(10, 0, 0, 0);
    column->addWidget(version);

    // The start state is no selection, so "All machines" begins highlighted. The button has to
    // exist by now.
    showSelection(false);
}

// The flag is turned round: true means that a machine is selected, and the button then loses its
// highlight.
void Sidebar::showSelection(bool anything) { allMachines_->setHighlighted(!anything); }

void Sidebar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Theme::surface);
}

}  // namespace kestrel::ui
