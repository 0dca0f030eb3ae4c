/*
 * Builds the Send screen from Qt widgets and redraws it from immutable view models, while each
 * user action that concerns the state is posted to the core executor. A model enters through
 * showModel, which stores it, swaps the selection list if that changed, and then has the selection
 * card and the device panel draw from the stored copy. Drags over the card arrive through an event
 * filter and end as a posted list of paths. Opening and closing the list is the view's own affair
 * and survives a new model as long as the selection object is the same.
 */
#include "app/screens/send_view.hpp"

#include <QAbstractTableModel>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMimeData>
#include <QPointer>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyle>
#include <QTableView>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <boost/asio/post.hpp>

#include "app/l10n/source_translations.hpp"

#include "app/widgets/latest_model_publisher.hpp"

#include "app/screens/imports.hpp"

namespace marrobel::screens {

// The open list of the selection card: one row per item, drawn from the shared list without copying it.
class SelectionListModel : public QAbstractTableModel {
 public:
  using QAbstractTableModel::QAbstractTableModel;

  // Swaps the whole list between the reset calls, so an attached view drops its cached rows and
  // asks for the new count. Changing list_ outside that pair would leave the view working with row
  // numbers of the old list.
  void setList(SelectionList list) {
    beginResetModel();
    list_ = std::move(list);
    endResetModel();
  }

  // A table has no child rows, so a valid parent gives 0, as does a list that has not been set
  // yet.
  int rowCount(const QModelIndex& parent) const override {
    return parent.isValid() || !list_ ? 0 : static_cast<int>(list_->size());
  }
  int columnCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : 2; }

  QVariant data(const QModelIndex& index, int role) const override {
    // The row is checked against the current list before it is used as an index, because
    // operator[] on the vector does no check of its own.
    if (!list_ || !index.isValid() || index.row() >= static_cast<int>(list_->size())) return {};
    const auto& source = (*list_)[static_cast<std::size_t>(index.row())];
    if (index.column() == 0) {
      if (role == Qt::DisplayRole || role == Qt::ToolTipRole) return QString::fromStdString(source.name);
      if (role == Qt::DecorationRole) return fileIcon_;
    } else {
      // The second column is a position counted from one: row 0 shows 1 and row 4 shows 5.
      if (role == Qt::DisplayRole) return index.row() + 1;
      if (role == Qt::TextAlignmentRole) return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
    }
    return {};
  }

  void setFileIcon(QIcon icon) { fileIcon_ = std::move(icon); }

 private:
  SelectionList list_;
  QIcon fileIcon_;
};

namespace {

// A stack as tall as the page it shows, not as its tallest page.
void showPage(QStackedWidget* stack, int index) {
  // A stacked layout sizes itself to its largest page, but it skips the size hint of a page whose
  // policy is Ignored. Giving the hidden pages that policy leaves the shown one to set the height,
  // so pages must be switched through here and not with setCurrentIndex alone.
  for (int i = 0; i < stack->count(); ++i) {
    auto policy = i == index ? QSizePolicy::Preferred : QSizePolicy::Ignored;
    stack->widget(i)->setSizePolicy(policy, policy);
  }
  stack->setCurrentIndex(index);
}

// The # selectors match the object names given in the constructor and in drawDevices. Nothing
// reports a mismatch, so an object renamed in one place simply loses its style.
constexpr auto kStyleSheet = R"css(
QWidget#sendContent { background: #F8F9FB; }
QLabel#sendTitle { color: #23272E; font-size: 26px; font-weight: 500; letter-spacing: -0.5px; }
QLabel#sectionTitle, QLabel#dropTitle { color: #23272E; font-size: 18px; font-weight: 500; }
QLabel#countLabel, QLabel#deviceName, QLabel#emptyTitle { color: #23272E; font-size: 15px; font-weight: 500; }
QLabel#firstItem, QLabel#emptyMessage { color: #727A85; font-size: 12px; }
QLabel#onlineLine { color: #168A55; font-size: 12px; font-weight: 600; }
QLabel#errorLine { color: #D74444; font-size: 14px; }
QFrame#selectionCard, QFrame#emptyDevices, QFrame#devicePanel { background: #FFFFFF; border-radius: 16px; }
QFrame#selectionCard[dragging="true"] { border: 2px dashed #246BDE; }
QPushButton { min-height: 40px; padding: 0 16px; border-radius: 10px; font-size: 14px; font-weight: 500; }
QPushButton[filled="true"] { background: #246BDE; color: #FFFFFF; border: none; }
QPushButton[filled="true"]:disabled { background: #9DB9EC; }
QPushButton[outlined="true"] { background: #FFFFFF; color: #23272E; border: 1px solid #DFE3E8; }
QPushButton[flat="true"] { background: transparent; color: #246BDE; border: none; }
QPushButton:focus, QToolButton:focus { outline: none; border: 2px solid #246BDE; }
QPushButton#deviceCard { background: #F8F9FB; border: 1px solid #DFE3E8; border-radius: 12px; min-height: 64px;
                         text-align: left; padding: 0; }
QPushButton#deviceCard:focus { border: 2px solid #246BDE; }
QPushButton#deviceCard:hover:enabled { border: 1px solid #246BDE; }
QLabel#notice { background: #23272E; color: #FFFFFF; border-radius: 8px; padding: 10px 16px; }
QTableView#selectionList { border: 1px solid #DFE3E8; border-radius: 8px; background: #FFFFFF; }
)css";

QString toQt(const std::string& text) {
  return QString::fromStdString(text);
}

// Plain text format matters here: with QLabel's automatic detection, text that looks like markup
// would be rendered as rich text.
QLabel* plainLabel(const QString& text, const char* objectName, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QString::fromLatin1(objectName));
  label->setTextFormat(Qt::PlainText);
  return label;
}

QLabel* iconLabel(const QIcon& icon, int size, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setPixmap(icon.pixmap(size, size));
  // Mouse events pass through the icon to the widget beneath it.
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  return label;
}

// The local paths of a drop, in the order the drop reports them; other URLs are not files of this device.
std::vector<std::string> localPaths(const QMimeData* mime) {
  std::vector<std::string> paths;
  if (mime == nullptr || !mime->hasUrls()) return paths;
  for (const auto& url : mime->urls()) {
    if (!url.isLocalFile()) continue;
    // Trailing slashes are cut one by one, so "/home/docs/" becomes "/home/docs". The length test
    // stops at one character, which keeps the root "/" from turning into an empty path.
    auto path = url.toLocalFile();
    while (path.size() > 1 && path.endsWith(QLatin1Char('/'))) path.chop(1);
    if (!path.isEmpty()) paths.push_back(path.toStdString());
  }
  return paths;
}

}  // namespace

// The Ignored horizontal policy stops the text's own width from driving the layout: a long name
// gets cut instead of making the window wider.
ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

// The complete text is kept apart from the label's text(), which holds the cut version. Each new
// width is therefore elided from the full string, and the tooltip still shows all of it. Calling
// setText directly would be undone by the next resize.
void ElidedLabel::setFullText(const QString& text) {
  fullText_ = text;
  setToolTip(text);
  elide();
}

// A minimum width of zero lets the layout shrink the label below its current text; the height
// still comes from QLabel, so the line is not squashed.
QSize ElidedLabel::minimumSizeHint() const {
  return {0, QLabel::minimumSizeHint().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  elide();
}

void ElidedLabel::elide() {
  auto elided = fontMetrics().elidedText(fullText_, Qt::ElideRight, std::max(0, contentsRect().width()));
  // Setting a label's text asks for a new layout, which can lead to another resize and back to
  // here. Skipping an unchanged text ends that cycle.
  if (elided != text()) setText(elided);
}

void ActionButton::keyPressEvent(QKeyEvent* event) {
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
      event->modifiers() == Qt::NoModifier) {
    // click() emits the same clicked signal as the mouse does, so the connected handlers need no
    // key handling. The event is accepted even when the button is disabled, which keeps the key
    // from travelling on to the parent widget.
    if (isEnabled()) click();
    event->accept();
    return;
  }
  QPushButton::keyPressEvent(event);
}

// Creates all widgets first, then connects them, then draws a first model. The state is held by
// reference and not owned; its lifetime token is copied here so that later posts can tell whether
// it still exists.
SendView::SendView(SendState& state, boost::asio::any_io_executor core, DisplayContext display,
                   QWidget* parent)
    : QWidget(parent),
      state_(state),
      stateLifetime_(state.lifetime()),
      core_(std::move(core)),
      display_(std::move(display)) {
  setStyleSheet(QString::fromUtf8(kStyleSheet));
  auto* style = this->style();

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setFocusPolicy(Qt::NoFocus);
  outer->addWidget(scroll);
  // Created without a parent because setWidget below hands ownership to the scroll area.
  auto* content = new QWidget();
  content->setObjectName(QStringLiteral("sendContent"));
  scroll->setWidget(content);
  auto* centre = new QHBoxLayout(content);
  auto* column = new QWidget(content);
  // In a window wider than this, the layout centres the column in the space it has.
  column->setMaximumWidth(1080);
  centre->addWidget(column);
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(32, 28, 32, 28);
  layout->setSpacing(16);

  layout->addWidget(plainLabel(tr("Send files to nearby devices"), "sendTitle", column));

  // The selection card, which is also the drop area.
  card_ = new QFrame(column);
  card_->setObjectName(QStringLiteral("selectionCard"));
  // Without this, Qt delivers no drag events to the card; the filter installed next then handles
  // them in eventFilter.
  card_->setAcceptDrops(true);
  card_->installEventFilter(this);
  auto* cardLayout = new QVBoxLayout(card_);
  cardLayout->setContentsMargins(20, 20, 20, 20);
  cardPages_ = new QStackedWidget(card_);
  cardLayout->addWidget(cardPages_);

  auto* emptyPage = new QWidget(cardPages_);
  // The card's margins of 20 above and 20 below add the 40 taken off here, so the empty card is at
  // least 250 pixels high.
  emptyPage->setMinimumHeight(250 - 40);
  auto* emptyLayout = new QVBoxLayout(emptyPage);
  emptyLayout->addStretch(1);
  auto* filesIcon = iconLabel(style->standardIcon(QStyle::SP_FileIcon), 40, emptyPage);
  emptyLayout->addWidget(filesIcon, 0, Qt::AlignHCenter);
  emptyLayout->addWidget(plainLabel(tr("Drop files or folders here"), "dropTitle", emptyPage), 0,
                         Qt::AlignHCenter);
  auto* pickRow = new QHBoxLayout();
  pickRow->addStretch(1);
  chooseFiles_ =
      new ActionButton(style->standardIcon(QStyle::SP_FileDialogNewFolder), tr("Choose files"), emptyPage);
  chooseFiles_->setObjectName(QStringLiteral("chooseFiles"));
  chooseFiles_->setProperty("variant", QStringLiteral("filled"));
  chooseFolder_ =
      new ActionButton(style->standardIcon(QStyle::SP_DirOpenIcon), tr("Choose folder"), emptyPage);
  chooseFolder_->setObjectName(QStringLiteral("chooseFolder"));
  chooseFolder_->setProperty("outlined", true);
  pickRow->addWidget(chooseFiles_);
  pickRow->addWidget(chooseFolder_);
  pickRow->addStretch(1);
  emptyLayout->addLayout(pickRow);
  emptyLayout->addStretch(1);
  // Page order is fixed by the order of these addWidget calls: drawSelection uses index 0 for the
  // empty page and 1 for the filled one.
  cardPages_->addWidget(emptyPage);

  auto* filledPage = new QWidget(cardPages_);
  auto* filledLayout = new QVBoxLayout(filledPage);
  filledLayout->setContentsMargins(0, 0, 0, 0);
  auto* header = new QHBoxLayout();
  header->addWidget(iconLabel(style->standardIcon(QStyle::SP_FileDialogDetailedView), 28, filledPage));
  auto* headerText = new QVBoxLayout();
  countLabel_ = plainLabel({}, "countLabel", filledPage);
  firstItem_ = new ElidedLabel(filledPage);
  firstItem_->setObjectName(QStringLiteral("firstItem"));
  headerText->addWidget(countLabel_);
  headerText->addWidget(firstItem_);
  header->addLayout(headerText, 1);
  showButton_ = new ActionButton(tr("Show"), filledPage);
  showButton_->setObjectName(QStringLiteral("showButton"));
  showButton_->setProperty("flat", true);
  header->addWidget(showButton_);
  clearButton_ = new QToolButton(filledPage);
  clearButton_->setObjectName(QStringLiteral("clearSelection"));
  clearButton_->setIcon(style->standardIcon(QStyle::SP_DialogCloseButton));
  clearButton_->setToolTip(tr("Clear selection"));
  clearButton_->setAccessibleName(tr("Clear selection"));
  clearButton_->setFocusPolicy(Qt::StrongFocus);
  header->addWidget(clearButton_);
  filledLayout->addLayout(header);
  list_ = new QTableView(filledPage);
  list_->setObjectName(QStringLiteral("selectionList"));
  // The table is the model's parent and deletes it; setModel alone would not take ownership.
  listModel_ = new SelectionListModel(list_);
  listModel_->setFileIcon(style->standardIcon(QStyle::SP_FileIcon));
  list_->setModel(listModel_);
  list_->horizontalHeader()->setVisible(false);
  list_->verticalHeader()->setVisible(false);
  // The name column takes the remaining width and the number column only what its digits need.
  list_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  list_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  list_->verticalHeader()->setDefaultSectionSize(32);
  list_->setShowGrid(false);
  list_->setTextElideMode(Qt::ElideRight);
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list_->setWordWrap(false);
  list_->setVisible(false);
  filledLayout->addWidget(list_);
  auto* againRow = new QHBoxLayout();
  chooseAgain_ =
      new ActionButton(style->standardIcon(QStyle::SP_BrowserReload), tr("Choose again"), filledPage);
  chooseAgain_->setObjectName(QStringLiteral("chooseAgain"));
  chooseAgain_->setProperty("flat", true);
  againRow->addWidget(chooseAgain_);
  againRow->addStretch(1);
  filledLayout->addLayout(againRow);
  cardPages_->addWidget(filledPage);
  layout->addWidget(card_);

  errorLine_ = plainLabel({}, "errorLine", column);
  errorLine_->setWordWrap(true);
  errorLine_->setVisible(false);
  layout->addWidget(errorLine_);

  auto* devicesHeader = new QHBoxLayout();
  devicesHeader->addWidget(plainLabel(tr("Nearby devices"), "sectionTitle", column));
  devicesHeader->addStretch(1);
  refreshButton_ = new QToolButton(column);
  refreshButton_->setObjectName(QStringLiteral("refreshDevices"));
  refreshButton_->setIcon(style->standardIcon(QStyle::SP_BrowserReload));
  refreshButton_->setToolTip(tr("Search again"));
  refreshButton_->setAccessibleName(tr("Search again"));
  refreshButton_->setFocusPolicy(Qt::StrongFocus);
  devicesHeader->addWidget(refreshButton_);
  layout->addLayout(devicesHeader);

  devicePages_ = new QStackedWidget(column);
  auto* empty = new QFrame(devicePages_);
  empty->setObjectName(QStringLiteral("emptyDevices"));
  auto* emptyDevicesLayout = new QVBoxLayout(empty);
  emptyDevicesLayout->setContentsMargins(24, 28, 24, 28);
  emptyIcon_ = new QLabel(empty);
  emptyTitle_ = plainLabel({}, "emptyTitle", empty);
  emptyMessage_ = plainLabel({}, "emptyMessage", empty);
  emptyMessage_->setWordWrap(true);
  emptyMessage_->setAlignment(Qt::AlignHCenter);
  emptyDevicesLayout->addWidget(emptyIcon_, 0, Qt::AlignHCenter);
  emptyDevicesLayout->addWidget(emptyTitle_, 0, Qt::AlignHCenter);
  emptyDevicesLayout->addWidget(emptyMessage_);
  // Index 0 is the message panel and index 1 the device grid, as drawDevices expects.
  devicePages_->addWidget(empty);
  deviceGrid_ = new QFrame(devicePages_);
  deviceGrid_->setObjectName(QStringLiteral("devicePanel"));
  deviceLayout_ = new QGridLayout(deviceGrid_);
  deviceLayout_->setContentsMargins(16, 16, 16, 16);
  deviceLayout_->setSpacing(12);
  devicePages_->addWidget(deviceGrid_);
  layout->addWidget(devicePages_);
  layout->addStretch(1);

  // A child of the view itself and in no layout, so it floats above the scrolled content;
  // showNotice places it by hand.
  notice_ = plainLabel({}, "notice", this);
  notice_->setVisible(false);
  noticeTimer_ = new QTimer(this);
  noticeTimer_->setSingleShot(true);
  connect(noticeTimer_, &QTimer::timeout, notice_, &QWidget::hide);

  // The click handlers run on the GUI thread and touch no state there: each hands post a small
  // function that the core executor calls later. The outcome comes back as a new view model.
  connect(chooseFiles_, &QPushButton::clicked, this,
          [this] { post([](SendState& s) { s.startPickFiles(); }); });
  connect(chooseAgain_, &QPushButton::clicked, this,
          [this] { post([](SendState& s) { s.startPickFiles(); }); });
  connect(chooseFolder_, &QPushButton::clicked, this,
          [this] { post([](SendState& s) { s.startPickFolder(); }); });
  connect(clearButton_, &QToolButton::clicked, this,
          [this] { post([](SendState& s) { s.clearSelection(); }); });
  connect(refreshButton_, &QToolButton::clicked, this,
          [this] { post([](SendState& s) { s.refreshDevices(); }); });
  connect(showButton_, &QPushButton::clicked, this, [this] {
    // Purely a matter of display, so it redraws from the stored model at once without going
    // through the core executor.
    expanded_ = !expanded_;
    drawSelection();
  });

  // Until the first view model arrives: an empty selection and the starting panel.
  auto initial = std::make_shared<SendViewModel>();
  // The list must be an empty one and not null, because drawSelection dereferences it. It also
  // differs from the null shownSelection_, so the first showModel call installs it in the list
  // model.
  initial->selection = std::make_shared<const std::vector<SelectedSource>>();
  initial->emptyTitle = tr("Starting local network service").toStdString();
  initial->emptyMessage =
      tr("Once started, this device can send and receive files at the same time.").toStdString();
  // Has to stay last: drawing writes to nearly all the widgets created above.
  showModel(initial);
}

SendView::~SendView() = default;

// Hides QObject::tr within this class: lookups go by the English source text and the display
// context, not through Qt's translators.
QString SendView::tr(std::string_view text) const {
  return toQt(SourceTranslations::of(display_, text));
}

// May be called while the state is already gone. The task carries a weak token and a raw pointer,
// and uses the pointer only after locking the token; otherwise the action is dropped silently.
// Neither the view nor its widgets are captured, so the view may be destroyed before the task
// runs.
void SendView::post(std::function<void(SendState&)> action) {
  boost::asio::post(core_, [state = &state_, lifetime = stateLifetime_, action = std::move(action)] {
    auto alive = lifetime.lock();
    if (alive && *alive) action(*state);
  });
}

SendState::Publish SendView::publisherFor(SendView* view) {
  return latestModelPublisher<SendView, SendViewModel>(view);
}

// The returned function takes the text on the caller's thread and queues the display to the thread
// of the view. The pointer is tested again on delivery, since the view can go away between the two
// moments.
SendState::Notify SendView::notifierFor(SendView* view) {
  QPointer<SendView> target(view);
  return [target](std::string text) {
    if (target.isNull()) return;
    QMetaObject::invokeMethod(
        target.data(),
        [target, text = std::move(text)] {
          if (!target.isNull()) target->showNotice(toQt(text));
        },
        Qt::QueuedConnection);
  };
}

void SendView::showNotice(const QString& text) {
  notice_->setText(text);
  // The size must follow the new text before the position is worked out from it. In a view of 1000
  // by 700, a notice of 200 by 40 lands at x = (1000 - 200) / 2 = 400 and y = 700 - 40 - 24 = 636.
  notice_->adjustSize();
  notice_->move((width() - notice_->width()) / 2, height() - notice_->height() - 24);
  notice_->raise();
  notice_->show();
  // Starting a running timer restarts it, so a second notice gets its full time and is not hidden
  // by the first one's timeout.
  noticeTimer_->start(4000);
}

// The model must not be null and must carry a list. It is stored before anything is drawn because
// the draw methods read the members, which also lets the Show button redraw later without a new
// model.
void SendView::showModel(const std::shared_ptr<const SendViewModel>& model) {
  model_ = model;
  // This compares the shared pointers, not the items. A model that passes on the same list, say
  // with only the devices changed, leaves the list open; a new list object closes it even if its
  // contents are equal.
  if (model->selection != shownSelection_) {
    // Any new pick, drop, clear or send closes the list.
    shownSelection_ = model->selection;
    expanded_ = false;
    listModel_->setList(shownSelection_);
  }
  drawSelection();
  errorLine_->setVisible(model->selectionError.has_value());
  errorLine_->setText(model->selectionError ? toQt(*model->selectionError) : QString());
  drawDevices();
}

// Redraws the card from model_ and shownSelection_, both of which must be set. Called for each new
// model and when the Show button flips expanded_.
void SendView::drawSelection() {
  const auto& model = *model_;
  const auto& items = *shownSelection_;
  const bool enabled = model.controlsEnabled;
  const QString opening = tr("Opening");
  chooseFiles_->setEnabled(enabled);
  chooseFolder_->setEnabled(enabled);
  chooseFiles_->setText(model.picking ? opening : tr("Choose files"));
  chooseAgain_->setEnabled(enabled);
  chooseAgain_->setText(model.picking ? opening : tr("Choose again"));
  clearButton_->setEnabled(enabled);
  if (items.empty()) {
    // The filled page keeps its old texts, which do not show and are written again before that
    // page comes back.
    showPage(cardPages_, 0);
    return;
  }
  showPage(cardPages_, 1);
  const auto count = std::to_string(items.size());
  // The number is part of the text to be looked up: one item gives "1 item selected" and three
  // give "3 items selected", so the lookup has to cope with a varying count.
  countLabel_->setText(tr(count + (items.size() == 1 ? " item" : " items") + " selected"));
  firstItem_->setFullText(items.size() == 1 ? toQt(items.front().name)
                                            : tr("First item: " + items.front().name));
  // With a single item the header line already shows its name, so there is nothing to unfold.
  showButton_->setVisible(items.size() > 1);
  showButton_->setText(expanded_ ? tr("Hide") : tr("Show"));
  showButton_->setIcon(style()->standardIcon(expanded_ ? QStyle::SP_ArrowUp : QStyle::SP_ArrowDown));
  // Between one and five rows are visible and the rest scroll. With rows of 32 pixels, two items
  // give 2 * 32 + 4 = 68 and eight give 5 * 32 + 4 = 164.
  const int rows = std::min(std::max(static_cast<int>(items.size()), 1), 5);
  list_->setFixedHeight(rows * list_->verticalHeader()->defaultSectionSize() + 4);
  list_->setVisible(expanded_);
}

void SendView::drawDevices() {
  const auto& model = *model_;
  if (!model.showDevices) {
    showPage(devicePages_, 0);
    // The fallback for any icon value other than the two tested below.
    QStyle::StandardPixmap icon = QStyle::SP_BrowserReload;
    if (model.emptyIcon == SendViewModel::EmptyIcon::error) icon = QStyle::SP_MessageBoxWarning;
    if (model.emptyIcon == SendViewModel::EmptyIcon::devices) icon = QStyle::SP_ComputerIcon;
    emptyIcon_->setPixmap(style()->standardIcon(icon).pixmap(36, 36));
    emptyTitle_->setText(toQt(model.emptyTitle));
    emptyMessage_->setText(toQt(model.emptyMessage));
  } else {
    showPage(devicePages_, 1);
  }
  // The cards are built again only when the peers change; otherwise only their enabled state follows.
  bool samePeers = deviceCards_.size() == model.devices.size();
  for (std::size_t i = 0; samePeers && i < model.devices.size(); ++i) {
    samePeers = deviceCards_[i]->property("instanceId").toString() == toQt(model.devices[i].instanceId) &&
                deviceCards_[i]->property("peerName").toString() == toQt(model.devices[i].name) &&
                deviceCards_[i]->property("phone").toBool() == model.devices[i].phone;
  }
  if (!samePeers) {
    // Deleting a widget also takes it out of the grid and drops its connections, so the pointers
    // have to be cleared right after.
    for (auto* card : deviceCards_) delete card;
    deviceCards_.clear();
    constexpr int kColumns = 3;
    // The tab order starts at the refresh button and is chained from card to card. New widgets
    // would otherwise come last in the order in which they were created.
    QWidget* previous = refreshButton_;
    for (std::size_t i = 0; i < model.devices.size(); ++i) {
      const auto& device = model.devices[i];
      auto* card = new ActionButton(deviceGrid_);
      card->setObjectName(QStringLiteral("deviceCard"));
      card->setProperty("instanceId", toQt(device.instanceId));
      card->setProperty("peerName", toQt(device.name));
      card->setProperty("phone", device.phone);
      card->setAccessibleName(toQt(device.name));
      auto* row = new QHBoxLayout(card);
      row->setContentsMargins(14, 10, 14, 10);
      auto* icon = new QLabel(card);
      icon->setObjectName(QStringLiteral("deviceIcon"));
      // The labels cover most of the button; letting the mouse through makes a click on them a
      // click on the card.
      icon->setAttribute(Qt::WA_TransparentForMouseEvents);
      row->addWidget(icon);
      auto* text = new QVBoxLayout();
      auto* name = new ElidedLabel(card);
      name->setObjectName(QStringLiteral("deviceName"));
      name->setFullText(toQt(device.name));
      name->setAttribute(Qt::WA_TransparentForMouseEvents);
      auto* online = plainLabel(tr("● Online · Same Wi-Fi"), "onlineLine", card);
      online->setAttribute(Qt::WA_TransparentForMouseEvents);
      text->addWidget(name);
      text->addWidget(online);
      row->addLayout(text, 1);
      auto* chevron = new QLabel(card);
      chevron->setObjectName(QStringLiteral("deviceChevron"));
      chevron->setAttribute(Qt::WA_TransparentForMouseEvents);
      row->addWidget(chevron);
      // A copy, since a later model may have replaced this one by the time the card is clicked.
      const auto id = device.instanceId;
      connect(card, &QPushButton::clicked, this,
              [this, id] { post([id](SendState& s) { s.startSendTo(id); }); });
      // Filled row by row: with three columns, index 4 goes to row 4 / 3 = 1 and column 4 % 3 = 1.
      deviceLayout_->addWidget(card, static_cast<int>(i) / kColumns, static_cast<int>(i) % kColumns);
      setTabOrder(previous, card);
      previous = card;
      deviceCards_.push_back(card);
    }
  }
  // Runs for new and kept cards alike. Both lists have equal length and order at this point, so
  // one index serves for both.
  for (std::size_t i = 0; i < deviceCards_.size(); ++i) {
    auto* card = deviceCards_[i];
    const bool enabled = model.devices[i].enabled;
    card->setEnabled(enabled);
    auto mode = enabled ? QIcon::Normal : QIcon::Disabled;
    auto icon =
        style()->standardIcon(model.devices[i].phone ? QStyle::SP_DriveNetIcon : QStyle::SP_ComputerIcon);
    // Found by the object names set when the card was built. The result is used without a null
    // check, so the names must match in both places.
    card->findChild<QLabel*>(QStringLiteral("deviceIcon"))->setPixmap(icon.pixmap(28, 28, mode));
    card->findChild<QLabel*>(QStringLiteral("deviceChevron"))
        ->setPixmap(style()->standardIcon(QStyle::SP_ArrowRight).pixmap(18, 18, mode));
  }
}

// Returning true ends the event here, so the card's own handlers do not see it; other events take
// the normal path.
bool SendView::eventFilter(QObject* watched, QEvent* event) {
  if (watched != card_) return QWidget::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
      // QDragEnterEvent derives from QDragMoveEvent, so this one cast fits both cases.
      auto* drag = static_cast<QDragMoveEvent*>(event);
      if (model_ && model_->dropEnabled && !localPaths(drag->mimeData()).empty()) {
        drag->acceptProposedAction();
        card_->setProperty("dragging", true);
      } else {
        drag->ignore();
      }
      // A style sheet does not react to a changed dynamic property by itself; polishing applies
      // the rules again, so that the dashed border can appear.
      card_->style()->polish(card_);
      return true;
    }
    case QEvent::DragLeave:
      card_->setProperty("dragging", false);
      card_->style()->polish(card_);
      return true;
    case QEvent::Drop: {
      auto* drop = static_cast<QDropEvent*>(event);
      card_->setProperty("dragging", false);
      card_->style()->polish(card_);
      auto paths = localPaths(drop->mimeData());
      // Checked again because a new model may have turned dropping off since the last drag move.
      if (!model_ || !model_->dropEnabled || paths.empty()) {
        drop->ignore();
        return true;
      }
      drop->acceptProposedAction();
      // The paths were copied out as strings because the mime data is not valid after the event.
      // The lambda is mutable so that it can move them on to the state.
      post([paths = std::move(paths)](SendState& s) mutable { s.startDrop(std::move(paths)); });
      return true;
    }
    default:
      return QWidget::eventFilter(watched, event);
  }
}

}  // namespace marrobel::screens
