/*
 * Draws the three device sections as Qt widgets and connects them to a presenter that lives on the
 * core loop. The view knows nothing of the services: it shows complete models and reports clicks
 * through callbacks carrying a device identifier. The binding joins the two sides by posting
 * clicks to the core executor and giving the presenter a publisher for the view. A shared holder
 * owns the presenter, so tasks still queued at disposal find it empty and do nothing.
 */
#include "app/screens/devices_view.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <boost/asio/post.hpp>

#include "app/l10n/source_translations.hpp"
#include "app/utils/async.hpp"
#include "app/widgets/app_theme.hpp"
#include "app/widgets/elided_text_label.hpp"
#include "app/widgets/icons.hpp"

#include "app/widgets/latest_model_publisher.hpp"

#include "app/screens/imports.hpp"

namespace marrobel::screens {
namespace {

QString q(const std::string& text) {
  return QString::fromStdString(text);
}

// Plain text is forced because QLabel by default guesses the format and would render text that
// looks like markup.
QLabel* plainLabel(QWidget* parent, TextRole role, const QString& text = {}) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  applyTextRole(*label, role);
  return label;
}

// For texts whose length is not known in advance, such as device and folder names. The label
// receives the whole text and does the shortening itself.
ElidedTextLabel* elided(QWidget* parent, TextRole role, const std::string& text) {
  auto* label = new ElidedTextLabel(parent);
  applyTextRole(*label, role);
  label->setFullText(q(text));
  return label;
}

QLabel* deviceIcon(QWidget* parent) {
  auto* icon = new QLabel(parent);
  // The icon is drawn for the parent's pixel ratio so that it stays sharp on high-density screens.
  // Its 28 pixels sit inside a fixed box of 32, which keeps the texts of all rows aligned.
  icon->setPixmap(iconPixmap(AppIcon::devicesOutlined, colors::kMutedGrey, 28, parent->devicePixelRatioF()));
  icon->setFixedSize(32, 32);
  return icon;
}

// The dot is a character of the text, so one colour rule covers both.
QLabel* onlineLabel(QWidget* parent, const QString& text) {
  auto* label = plainLabel(parent, TextRole::bodySmall, QStringLiteral("● ") + text);
  label->setStyleSheet(QStringLiteral("color:%1;").arg(colors::kOnlineGreen.name()));
  return label;
}

}  // namespace

// Builds the fixed frame once: titles, search button, notes and three empty row layouts. Section
// titles and counts stay blank until showModel brings the first model, and later models replace
// the rows without rebuilding the frame.
DevicesView::DevicesView(const DisplayContext& display, Actions actions, QWidget* parent)
    : QWidget(parent), display_(display), actions_(std::move(actions)) {
  setObjectName(QStringLiteral("devicesView"));
  auto tr = [this](std::string_view text) { return q(SourceTranslations::of(display_, text)); };
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  // Lets the content follow the width of the viewport, so that the texts wrap instead of scrolling
  // sideways.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget(scroll);
  auto* centre = new QHBoxLayout(content);
  auto* columnWidget = new QWidget(content);
  // On a wide window the column stops growing at this width and the rest stays empty.
  columnWidget->setMaximumWidth(kMaxWidth);
  centre->addWidget(columnWidget, 1);
  auto* column = new QVBoxLayout(columnWidget);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(12);
  column->addWidget(plainLabel(columnWidget, TextRole::headlineLarge, tr("Devices")));
  auto* intro = plainLabel(columnWidget, TextRole::bodyMedium,
                           tr("View nearby devices and manage trust and automatic receive locations."));
  intro->setWordWrap(true);
  column->addWidget(intro);
  auto* panel = new QWidget(columnWidget);
  // The name has to match the selector in the style sheet below. Without that selector the white
  // rounded background would also apply to the child widgets.
  panel->setObjectName(QStringLiteral("devicesPanel"));
  panel->setAttribute(Qt::WA_StyledBackground);
  panel->setStyleSheet(QStringLiteral("#devicesPanel{background:white;border-radius:16px;}"));
  auto* panelColumn = new QVBoxLayout(panel);
  panelColumn->setContentsMargins(20, 20, 20, 20);
  panelColumn->setSpacing(24);
  search_ = nullptr;
  // The index is the section's identity throughout the view: 0 nearby, 1 trusted and online, 2
  // offline. showModel fills the sections by the same numbers.
  for (int i = 0; i < 3; ++i) {
    auto* section = new QWidget(panel);
    auto* sectionColumn = new QVBoxLayout(section);
    sectionColumn->setContentsMargins(0, 0, 0, 0);
    auto* header = new QHBoxLayout();
    titles_[i] = plainLabel(section, TextRole::titleLarge);
    counts_[i] = plainLabel(section, TextRole::bodySmall);
    header->addWidget(titles_[i]);
    header->addWidget(counts_[i]);
    header->addStretch(1);
    // Only the nearby section can be searched again.
    if (i == 0) {
      search_ = new QToolButton(section);
      search_->setObjectName(QStringLiteral("searchAgain"));
      search_->setText(QStringLiteral("⟳"));
      search_->setToolTip(tr("Search again"));
      search_->setAccessibleName(search_->toolTip());
      search_->setAutoRaise(true);
      connect(search_, &QToolButton::clicked, this, [this] {
        // Calling an empty std::function throws, so a view built without this action ignores the
        // click.
        if (actions_.searchAgain) actions_.searchAgain();
      });
      header->addWidget(search_);
    }
    sectionColumn->addLayout(header);
    rows_[i] = new QVBoxLayout();
    rows_[i]->setSpacing(8);
    sectionColumn->addLayout(rows_[i]);
    sections_[i] = section;
    panelColumn->addWidget(section);
  }
  column->addWidget(panel);
  auto* note =
      plainLabel(columnWidget, TextRole::bodySmall,
                 tr("Trust a nearby device in advance or authorize it on first receipt. Trusted devices "
                    "can queue transfers that start after reconnection."));
  note->setWordWrap(true);
  column->addWidget(note);
  // Takes up the spare height, so a short page stays at the top.
  column->addStretch(1);
  scroll->setWidget(content);
  outer->addWidget(scroll);
}

// A null model leaves the current rows in place. Must run on the GUI thread, like all widget code.
void DevicesView::showModel(const std::shared_ptr<const DevicesViewModel>& model) {
  if (!model) return;
  shown_ = model;
  fillSection(0, model->nearby, true);
  fillSection(1, model->trusted, false);
  fillSection(2, model->offline, false);
}

// Replaces all rows of one section instead of comparing old and new ones. The row widgets hold no
// state worth keeping; what they show comes from the model.
void DevicesView::fillSection(int index, const DeviceSectionView& section, bool nearby) {
  titles_[index]->setText(q(section.title));
  counts_[index]->setText(q(section.count));
  QVBoxLayout* rows = rows_[index];
  // takeAt returns null once the layout is empty, which ends the loop, and hands over the item,
  // which is why it is deleted here. The widget goes through deleteLater, so a button is not
  // destroyed while its own signal is still being handled.
  while (QLayoutItem* item = rows->takeAt(0)) {
    if (QWidget* widget = item->widget()) widget->deleteLater();
    delete item;
  }
  QWidget* parent = sections_[index];
  // An empty section still gets one row with an icon and the reason, so it never collapses to a
  // bare title.
  if (section.rows.empty()) {
    auto* empty = new QWidget(parent);
    empty->setObjectName(QStringLiteral("emptyDeviceRow"));
    auto* line = new QHBoxLayout(empty);
    line->setContentsMargins(0, 4, 0, 4);
    line->addWidget(deviceIcon(empty));
    auto* text = plainLabel(empty, TextRole::bodyMedium, q(section.emptyText));
    text->setObjectName(QStringLiteral("emptyText"));
    line->addWidget(text, 1);
    rows->addWidget(empty);
    return;
  }
  for (const auto& row : section.rows)
    rows->addWidget(nearby ? nearbyRow(row, parent) : trustedRow(row, parent));
}

QWidget* DevicesView::nearbyRow(const DeviceRowView& row, QWidget* parent) {
  auto tr = [this](std::string_view text) { return q(SourceTranslations::of(display_, text)); };
  auto* widget = new QWidget(parent);
  widget->setObjectName(QStringLiteral("nearbyRow"));
  auto* line = new QHBoxLayout(widget);
  line->setContentsMargins(0, 4, 0, 4);
  line->addWidget(deviceIcon(widget));
  auto* texts = new QVBoxLayout();
  texts->addWidget(elided(widget, TextRole::titleMedium, row.name));
  texts->addWidget(elided(widget, TextRole::bodySmall, row.subtitle));
  line->addLayout(texts, 1);
  // Shown without a test of row.online: nearby rows come from the receivers currently known to the
  // signaling client.
  line->addWidget(onlineLabel(widget, tr("Online")));
  auto* trust = new QPushButton(tr("Trust device"), widget);
  trust->setObjectName(QStringLiteral("trustDevice"));
  // The handler needs its own copy, since the row belongs to a model that may be released while
  // the button still exists.
  const std::string id = row.instanceId;
  connect(trust, &QPushButton::clicked, this, [this, id] {
    if (actions_.requestTrust) actions_.requestTrust(id);
  });
  line->addWidget(trust);
  return widget;
}

// Serves both the online and the offline section; row.online changes the subtitle colour and adds
// the green label.
QWidget* DevicesView::trustedRow(const DeviceRowView& row, QWidget* parent) {
  auto tr = [this](std::string_view text) { return q(SourceTranslations::of(display_, text)); };
  const std::string id = row.instanceId;
  auto* widget = new QWidget(parent);
  widget->setObjectName(QStringLiteral("trustedRow"));
  auto* column = new QVBoxLayout(widget);
  column->setContentsMargins(0, 4, 0, 4);
  auto* first = new QHBoxLayout();
  first->addWidget(deviceIcon(widget));
  auto* texts = new QVBoxLayout();
  texts->addWidget(elided(widget, TextRole::titleMedium, row.name));
  auto* subtitle = elided(widget, TextRole::bodySmall, row.subtitle);
  subtitle->setStyleSheet(
      QStringLiteral("color:%1;").arg((row.online ? colors::kOnlineGreen : colors::kMutedGrey).name()));
  texts->addWidget(subtitle);
  first->addLayout(texts, 1);
  if (row.online) first->addWidget(onlineLabel(widget, tr("Online")));
  auto* menuButton = new QToolButton(widget);
  menuButton->setObjectName(QStringLiteral("deviceActions"));
  menuButton->setIcon(appIcon(AppIcon::moreVert, colors::kDarkText));
  menuButton->setToolTip(tr("Device actions"));
  menuButton->setAccessibleName(menuButton->toolTip());
  // Opens the menu on a plain click. With the default mode the user would have to hold the button
  // down.
  menuButton->setPopupMode(QToolButton::InstantPopup);
  menuButton->setAutoRaise(true);
  // setMenu does not take ownership, so the menu is made a child of the button and goes with it.
  auto* menu = new QMenu(menuButton);
  QAction* revoke = menu->addAction(tr("Remove trust"));
  revoke->setData(QStringLiteral("revoke"));
  // No confirmation here: the presenter's revoke asks before it removes anything.
  connect(revoke, &QAction::triggered, this, [this, id] {
    if (actions_.revoke) actions_.revoke(id);
  });
  menuButton->setMenu(menu);
  first->addWidget(menuButton);
  column->addLayout(first);
  // Built from this program's own texts and the key's fingerprint: wrapped rather than cut, so the
  // fingerprint stays readable.
  auto* detail = plainLabel(widget, TextRole::bodySmall, q(row.detailLine));
  detail->setWordWrap(true);
  detail->setObjectName(QStringLiteral("detailLine"));
  // The 44 pixels clear the 32-pixel icon box, so the detail and folder lines start beside the
  // icon and not under it.
  detail->setContentsMargins(44, 0, 0, 0);
  column->addWidget(detail);
  auto* folderRow = new QHBoxLayout();
  folderRow->setContentsMargins(44, 0, 0, 0);
  auto* folder = elided(widget, TextRole::bodySmall, row.folderLine);
  folder->setObjectName(QStringLiteral("folderLine"));
  folderRow->addWidget(folder, 1);
  auto* change = new QPushButton(q(row.folderButton), widget);
  change->setObjectName(QStringLiteral("changeFolder"));
  change->setFlat(true);
  connect(change, &QPushButton::clicked, this, [this, id] {
    if (actions_.changeFolder) actions_.changeFolder(id);
  });
  folderRow->addWidget(change);
  column->addLayout(folderRow);
  return widget;
}

// ---- DevicesBinding

struct DevicesBinding::Holder {
  // Null before the task posted by make has run and again after dispose, so each posted action
  // tests it first.
  std::unique_ptr<DevicesPresenter> presenter;
  // Tells "disposed" from "not created yet", which a null presenter alone cannot do.
  bool disposed = false;
};

// Creates no presenter; that waits for make. The services are held as references and must outlive
// the presenter.
DevicesBinding::DevicesBinding(boost::asio::any_io_executor core, Clock& clock, DisplayContext display,
                               DevicesServices services)
    : core_(std::move(core)),
      clock_(clock),
      display_(std::move(display)),
      services_(services),
      holder_(std::make_shared<Holder>()) {}

// Works on the holder directly, without a post or a lock, so it belongs on the core loop, where
// the posted tasks use the same fields. It must run before the binding is destroyed, because the
// creation task in make reads the binding's members unless the flag is set.
void DevicesBinding::dispose() {
  holder_->disposed = true;
  holder_->presenter.reset();
}

// Call on the GUI thread. The view is returned at once and is still empty; its presenter and first
// model follow from the core loop. A further call replaces the presenter, after which the earlier
// view gets no more models.
DevicesView* DevicesBinding::make(QWidget* parent) {
  auto holder = holder_;
  auto core = core_;
  using Operation = boost::asio::awaitable<void> (DevicesPresenter::*)(std::string);
  // Builds a click handler from a presenter coroutine: the click passes the identifier, the
  // handler posts it to the core loop, and the coroutine is spawned there. The text is kept as a
  // bare pointer, so it has to be a string literal.
  auto run = [core, holder](Operation operation, const char* what) {
    return [core, holder, operation, what](const std::string& id) {
      // The identifier is captured by value, as the reference is good only during the click. The
      // presenter is looked up when the task runs, so a click queued before disposal has no
      // effect.
      boost::asio::post(core, [core, holder, operation, what, id] {
        if (holder->presenter) spawnLogged(core, ((*holder->presenter).*operation)(id), what);
      });
    };
  };
  auto* view =
      new DevicesView(display_,
                      {.searchAgain =
                           [core, holder] {
                             boost::asio::post(core, [holder] {
                               if (holder->presenter) holder->presenter->searchAgain();
                             });
                           },
                       .requestTrust = run(&DevicesPresenter::requestTrust, "Asking a device for trust"),
                       .changeFolder = run(&DevicesPresenter::changeFolder, "Changing a receive folder"),
                       .revoke = run(&DevicesPresenter::revoke, "Removing trust")},
                      parent);
  // Made before the post, so the core-loop task carries this callable and never names the widget
  // itself.
  auto publish = latestModelPublisher<DevicesView, DevicesViewModel>(view);
  boost::asio::post(core, [this, holder, publish] {
    // Has to come first: after disposal the binding may be gone, and the next line reads its
    // members through this.
    if (holder->disposed) return;
    holder->presenter = std::make_unique<DevicesPresenter>(clock_, display_, services_, publish);
    // The presenter publishes only when something changes, so without this the view would stay
    // blank until the first change.
    publish(holder->presenter->build());
  });
  return view;
}

}  // namespace marrobel::screens
