/*
 * Builds the dashboard as one scrolling column and keeps its figures and cards in step with the
 * library. The figures are pulled: refresh() reads the library anew on each call. The cards are
 * pushed: they follow the machine model through a filter, whose row changes also reset the list's
 * height. Rows of the list are rows of the filter, so they are mapped back to the source model
 * before an id is looked up. Clicks leave as signals that carry a guest system or a machine's id.
 */
#include "ui/library_window/overview.h"

#include <QBoxLayout>
#include <QLabel>
#include <QListView>

#include "library/vm_library.h"
#include "ui/console/screen_thumbnails.h"
#include "ui/library_window/hero_card.h"
#include "ui/library_window/machine_card_delegate.h"
#include "ui/library_window/machine_filter.h"
#include "ui/library_window/machine_list_model.h"
#include "ui/library_window/os_card.h"
#include "ui/widgets/stat_view.h"
#include "ui/widgets/symbols.h"
#include "ui/widgets/text_label.h"
#include "ui/widgets/theme.h"

namespace kestrel::ui {

namespace {

// The parent must not be null, as its pixel ratio decides the pixmap's resolution. The ratio is
// read once, here.
QLabel* symbolLabel(const char* symbol, int size, const QColor& colour, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setPixmap(Symbols::pixmap(symbol, size, colour, parent->devicePixelRatioF()));
    return label;
}

}  // namespace

Overview::Overview(VMLibrary& library, MachineListModel& machines, bool macGuests, QWidget* parent)
    : QScrollArea(parent), library_(library), machines_(machines), macGuests_(macGuests) {
    // Its controls take the keyboard, not the area that scrolls them.
    setFocusPolicy(Qt::NoFocus);
    setObjectName(QStringLiteral("overview"));
    // Lets the content follow the viewport's width. With the horizontal bar off, there would be no
    // bar to reach what lies beyond the edge.
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    auto* content = new QWidget(this);
    content->setObjectName(QStringLiteral("overviewContent"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(28, 6, 28, 28);
    column->setSpacing(28);
    column->addWidget(new HeroCard(content));
    // This builder and the next two return widgets without a parent; the layout hands them to the
    // content widget, which then owns them.
    column->addWidget(statistics());
    column->addWidget(systems());
    column->addWidget(machineSection());

    auto* footer = new QHBoxLayout;
    footer->setSpacing(8);
    footer->addWidget(symbolLabel("leaf", 12, Theme::accent, content));
    auto* footerText =
        textLabel(QStringLiteral("No background service. No bundled OS images. Just the machines you need."),
                  Theme::font(11), Theme::muted, content);
    footerText->setObjectName(QStringLiteral("footerLine"));
    footer->addWidget(footerText);
    footer->addStretch();
    column->addLayout(footer);
    // Takes up spare height in a tall window, so the sections stay together at the top instead of
    // spreading out.
    column->addStretch();
    setWidget(content);

    // Has to come after the three builders, because it writes to the tiles and the machine section
    // that they create.
    refresh();
}

QWidget* Overview::statistics() {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);
    machineCount_ = new StatView(QStringLiteral("VIRTUAL MACHINES"), QStringLiteral("square.stack.3d.up"), row);
    machineCount_->setObjectName(QStringLiteral("statMachines"));
    running_ = new StatView(QStringLiteral("RUNNING"), QStringLiteral("power"), row);
    running_->setObjectName(QStringLiteral("statRunning"));
    memory_ = new StatView(QStringLiteral("HOST MEMORY"), QStringLiteral("memorychip"), row);
    memory_->setObjectName(QStringLiteral("statMemory"));
    // The same stretch for each tile shares the row's width evenly.
    for (auto* tile : {machineCount_, running_, memory_}) layout->addWidget(tile, 1);
    return row;
}

QWidget* Overview::systems() {
    auto* section = new QWidget;
    auto* column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);
    auto* header = new QHBoxLayout;
    header->addWidget(
        textLabel(QStringLiteral("Start with a system"), Theme::font(19, QFont::Medium), Theme::text, section));
    header->addStretch();
    header->addWidget(textLabel(QStringLiteral("SMALL BY DESIGN"), Theme::font(9), Theme::muted, section), 0,
                      Qt::AlignBottom);
    column->addLayout(header);
    auto* cards = new QHBoxLayout;
    cards->setSpacing(14);
    for (const GuestOS os : allGuestOSes) {
        auto* card = new OSCard(os, OSCard::engineLine(os, library_.host(), macGuests_), section);
        // The system is captured by value, since the loop variable is gone by the time of a click.
        connect(card, &QAbstractButton::clicked, this, [this, os] { emit systemChosen(os); });
        cards->addWidget(card, 1);
    }
    column->addLayout(cards);
    return section;
}

QWidget* Overview::machineSection() {
    machineSection_ = new QWidget;
    machineSection_->setObjectName(QStringLiteral("machinesSection"));
    auto* column = new QVBoxLayout(machineSection_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);
    auto* header =
        textLabel(QStringLiteral("Your machines"), Theme::font(19, QFont::Medium), Theme::text, machineSection_);
    header->setObjectName(QStringLiteral("machinesHeader"));
    column->addWidget(header);

    // The filter sits between the shared model and this list, so a search narrows the cards and
    // leaves other views of the model as they are.
    filter_ = new MachineFilter(this);
    filter_->setSourceModel(&machines_);
    cards_ = new QListView(machineSection_);
    cards_->setObjectName(QStringLiteral("machineCards"));
    cards_->setAccessibleName(QStringLiteral("Your machines"));
    cards_->setModel(filter_);
    cardDelegate_ = new MachineCardDelegate(cards_);
    cards_->setItemDelegate(cardDelegate_);
    // The view may then measure one card and use its size for the rest. fitCards() relies on equal
    // heights too.
    cards_->setUniformItemSizes(true);
    // A click is passed on as a signal, and the view keeps no selection of its own that could
    // differ from the window's.
    cards_->setSelectionMode(QAbstractItemView::NoSelection);
    cards_->setFrameShape(QFrame::NoFrame);
    // The overview scrolls; the list is as tall as its cards and draws only
    // those in view.
    cards_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    cards_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    cards_->setMouseTracking(true);
    cards_->viewport()->setAttribute(Qt::WA_Hover);
    cards_->viewport()->setAutoFillBackground(false);
    cards_->setAutoFillBackground(false);
    cards_->setCursor(Qt::PointingHandCursor);
    // The index belongs to the filter. If the search hides source row 1 of three, a click on the
    // second card has filter row 1 and maps to source row 2.
    connect(cards_, &QListView::clicked, this,
            [this](const QModelIndex& index) { emit machineChosen(machines_.id(filter_->mapToSource(index).row())); });
    // The height is fixed, so it has to be worked out again when rows come or go. Changed data
    // within a row leaves it as it is.
    connect(filter_, &QAbstractItemModel::modelReset, this, &Overview::fitCards);
    connect(filter_, &QAbstractItemModel::layoutChanged, this, &Overview::fitCards);
    connect(filter_, &QAbstractItemModel::rowsInserted, this, &Overview::fitCards);
    connect(filter_, &QAbstractItemModel::rowsRemoved, this, &Overview::fitCards);
    column->addWidget(cards_);
    // Covers the machines already in the model, for which no signal will arrive.
    fitCards();
    return machineSection_;
}

// Each row counts with its gap, the last one included. Three rows give three times the sum of card
// height and gap; no rows give a height of 0.
void Overview::fitCards() {
    const int rows = filter_->rowCount();
    cards_->setFixedHeight(rows * (MachineCardDelegate::cardHeight + MachineCardDelegate::gap));
}

// Joins the list to the thumbnails in both directions: the callback tells which machines need a
// picture, and the signal tells which card to repaint. Each call adds another connection, so call
// it once for a given source.
void Overview::showThumbnails(ScreenThumbnails& thumbnails) {
    cardDelegate_->setThumbnails(&thumbnails);
    thumbnails.addViewer(cards_, [this] {
        std::vector<UUID> shown;
        for (int row = 0; row < filter_->rowCount(); ++row) {
            const QModelIndex index = filter_->index(row, 0);
            const UUID& id = machines_.id(filter_->mapToSource(index).row());
            // The state is tested first, so the position of a card matters only for a running
            // machine.
            if (library_.state(id) == RunState::running &&
                ScreenThumbnails::onScreen(*cards_->viewport(), cards_->visualRect(index)))
                shown.push_back(id);
        }
        return shown;
    });
    // The signal names a machine, not a row, because rows shift with the search. The walk finds
    // the current row; a machine that the filter hides matches none, and nothing is repainted. The
    // list is the connection's context, so the connection ends with it.
    connect(&thumbnails, &ScreenThumbnails::thumbnailChanged, cards_, [this](const UUID& id) {
        for (int row = 0; row < filter_->rowCount(); ++row) {
            const QModelIndex index = filter_->index(row, 0);
            if (machines_.id(filter_->mapToSource(index).row()) == id) cards_->update(index);
        }
    });
}

void Overview::setQuery(const QString& query) { filter_->setQuery(query); }

// Counts entries whose state is exactly running: three entries with two of them running give 2,
// and an empty map gives 0.
int Overview::runningCount(const VMLibrary& library) {
    int count = 0;
    for (const auto& [id, state] : library.states())
        if (state == RunState::running) ++count;
    return count;
}

void Overview::refresh() {
    machineCount_->setValue(QString::number(library_.machines().size()), QStringLiteral("Personal workspaces"));
    running_->setValue(QString::number(runningCount(library_)), QStringLiteral("On this computer"));
    const HostFacts& host = library_.host();
    // The shift divides bytes by 2 to the power of 30 and drops the remainder: 17179869184 bytes
    // show as 16 GB, and so does anything below 17 of these units.
    memory_->setValue(QString::number(host.physicalMemory >> 30) + QStringLiteral(" GB"),
                      QString::number(host.activeCPUs) + QStringLiteral(" CPU cores available"));
    // Depends on the library, not on the search. A search without a match leaves the heading in
    // place above a list of height 0.
    machineSection_->setVisible(!library_.machines().empty());
}

}  // namespace kestrel::ui
