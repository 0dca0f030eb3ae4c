/*
 * Builds the main window's widgets and links them to the core loop. A click in the sidebar
 * switches the view at once and then calls an action; a view model that arrives later corrects the
 * tab if it differs and refreshes the connection line and the task cards. Pages pushed over the
 * window lie in pages_ above the home page, and pushed_ lists them in the same order with the
 * callback to run on closing. HomeWindowPages queues calls from coroutines to the GUI thread, and
 * its openTask waits until that callback has run, either from popPage or from the screen's
 * destructor.
 */
#include "app/screens/home_screen.hpp"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMetaObject>
#include <QPainter>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <boost/asio/post.hpp>

#include "app/l10n/source_translations.hpp"
#include "app/screens/transfers_view.hpp"
#include "app/utils/async.hpp"
#include "app/widgets/app_theme.hpp"

#include "app/screens/imports.hpp"

namespace marrobel::screens {
namespace {

// Shared by the sidebar and the size hint of its items, so both change together.
constexpr int kSidebarWidth = 232;

// Fills a slot of the view stack until setView replaces it. The title must already be translated,
// and the parent owns the result.
QWidget* placeholderView(QWidget* parent, const QString& title, const char* name) {
  auto* view = new QWidget(parent);
  view->setObjectName(QString::fromLatin1(name));
  auto* column = new QVBoxLayout(view);
  column->setContentsMargins(32, 28, 32, 28);
  auto* label = new QLabel(title, view);
  // Without this, QLabel guesses the format and could treat a text that looks like markup as rich
  // text.
  label->setTextFormat(Qt::PlainText);
  applyTextRole(*label, TextRole::headlineLarge);
  column->addWidget(label);
  column->addStretch(1);
  return view;
}

}  // namespace

// ---- DesktopNavItem

DesktopNavItem::DesktopNavItem(AppIcon icon, AppIcon selectedIcon, const QString& label, QWidget* parent)
    : QAbstractButton(parent), icon_(icon), selectedIcon_(selectedIcon) {
  setText(label);
  setCheckable(true);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setAccessibleName(label);
  // Makes Qt repaint the item when the pointer enters or leaves, which the underMouse() test in
  // paintEvent depends on.
  setAttribute(Qt::WA_Hover);
}

QSize DesktopNavItem::sizeHint() const {
  // The 24 pixels are the sidebar layout's left and right margins of 12 each, which leaves 208 for
  // an item.
  return {kSidebarWidth - 24, 44};
}

void DesktopNavItem::keyPressEvent(QKeyEvent* event) {
  // Space is the button's own key; Enter selects as well.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    // Goes through click() so that the key takes the same path as the mouse, including the clicked
    // signal.
    click();
    return;
  }
  QAbstractButton::keyPressEvent(event);
}

void DesktopNavItem::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const bool selected = isChecked();
  // Leaves 2 pixels free above and below: an item 44 high gets a ground 40 high, from y 2 to 42.
  QRectF area = QRectF(rect()).adjusted(0, 2, 0, -2);
  // The selected ground wins over the hover ground when both apply.
  if (selected || underMouse()) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(selected ? colors::kSelectedGround : QColor(0xF6, 0xF7, 0xF9));
    painter.drawRoundedRect(area, 10, 10);
  }
  if (selected) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(colors::kAccent);
    // The accent bar is 10 pixels shorter than the ground at each end, so in an item 44 high it is
    // 20 high and starts at y 12.
    painter.drawRoundedRect(QRectF(area.left() + 2, area.top() + 10, 3, area.height() - 20), 1.5, 1.5);
  }
  // Drawn after the ground and the bar so that they do not cover the focus ring.
  if (hasFocus()) {
    painter.setPen(QPen(colors::kAccent, 1.5));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(area.adjusted(1, 1, -1, -1), 10, 10);
  }
  const QColor iconColor = selected ? colors::kAccent : colors::kMutedGrey;
  QPixmap pixmap = iconPixmap(selected ? selectedIcon_ : icon_, iconColor, 22, devicePixelRatioF());
  // Half of the icon's 22 pixels is taken off the centre: in an item 44 high the centre is 22 and
  // the icon starts at 11.
  const int iconTop = static_cast<int>(area.center().y()) - 11;
  painter.drawPixmap(16, iconTop, pixmap);
  QFont font = textRoleFont(TextRole::bodyLarge);
  font.setWeight(selected ? QFont::Medium : QFont::Normal);
  painter.setFont(font);
  painter.setPen(selected ? colors::kDarkText : colors::kMutedGrey);
  // The icon ends at 16 + 22 = 38, so the text starts 12 pixels after it. Taking off 58 leaves 8
  // pixels at the right edge: 150 pixels of text in an item 208 wide. A longer label is cut with
  // an ellipsis.
  QRectF textArea(50, area.top(), area.width() - 58, area.height());
  painter.drawText(textArea, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                   QFontMetrics(font).elidedText(text(), Qt::ElideRight, static_cast<int>(textArea.width())));
}

// ---- ConnectionStatus

ConnectionStatus::ConnectionStatus(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("connectionStatus"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(26, 6, 8, 6);
  row->setSpacing(8);
  label_ = new QLabel(this);
  label_->setTextFormat(Qt::PlainText);
  label_->setFont(textRoleFont(TextRole::bodySmall));
  // Adds to the left margin of 26 to keep room for the dot that paintEvent draws; the dot is not a
  // widget, so the layout does not know of it.
  row->addSpacing(14);
  row->addWidget(label_, 1);
}

void ConnectionStatus::setStatus(bool online, const QString& text) {
  online_ = online;
  label_->setText(text);
  QPalette palette = label_->palette();
  palette.setColor(QPalette::WindowText, online ? colors::kOnlineGreen : colors::kMutedGrey);
  label_->setPalette(palette);
  // The label repaints itself, but the dot is drawn by this widget and needs its own request.
  update();
}

QString ConnectionStatus::text() const {
  return label_->text();
}

void ConnectionStatus::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(online_ ? colors::kOnlineGreen : colors::kMutedGrey);
  // With centre 30 and radius 4 the dot spans x 26 to 34, so its left edge lies on the layout's
  // margin.
  painter.drawEllipse(QPointF(30, height() / 2.0), 4, 4);
}

// ---- BrandMark

BrandMark::BrandMark(QWidget* parent) : QWidget(parent) {
  // The same size as the pixmap drawn below, so the mark fills the widget exactly.
  setFixedSize(28, 28);
}

void BrandMark::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.drawPixmap(0, 0, brandMarkPixmap(28, devicePixelRatioF()));
}

// ---- HomeScreen

HomeScreen::HomeScreen(const DisplayContext& display, Actions actions, QWidget* parent)
    : QWidget(parent), display_(display), actions_(std::move(actions)) {
  auto tr = [this](std::string_view text) {
    return QString::fromStdString(SourceTranslations::of(display_, text));
  };
  setObjectName(QStringLiteral("homeScreen"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  pages_ = new QStackedWidget(this);
  outer->addWidget(pages_);

  auto* home = new QWidget(pages_);
  home->setObjectName(QStringLiteral("page"));
  auto* row = new QHBoxLayout(home);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);

  auto* sidebar = new QWidget(home);
  sidebar->setObjectName(QStringLiteral("sidebar"));
  sidebar->setFixedWidth(kSidebarWidth);
  // A plain child widget does not paint its own background by default; with this set, the white
  // Window colour below is filled in.
  sidebar->setAutoFillBackground(true);
  QPalette sidebarPalette = sidebar->palette();
  sidebarPalette.setColor(QPalette::Window, Qt::white);
  sidebar->setPalette(sidebarPalette);
  auto* side = new QVBoxLayout(sidebar);
  side->setContentsMargins(12, 24, 12, 20);
  side->setSpacing(4);
  auto* brandRow = new QHBoxLayout();
  brandRow->setContentsMargins(12, 0, 0, 0);
  brandRow->setSpacing(10);
  brandRow->addWidget(new BrandMark(sidebar));
  auto* product = new QLabel(QStringLiteral("Marrobel"), sidebar);
  product->setObjectName(QStringLiteral("productName"));
  product->setTextFormat(Qt::PlainText);
  applyTextRole(*product, TextRole::titleLarge);
  brandRow->addWidget(product, 1);
  side->addLayout(brandRow);
  side->addSpacing(34);

  struct Entry {
    AppIcon icon;
    AppIcon selected;
    const char* label;
  };
  // The order must follow HomeTab, and there must be kHomeTabCount entries, since the loop below
  // uses one index for the entry, the tab and the object name.
  const Entry entries[] = {{AppIcon::homeOutlined, AppIcon::homeFilled, "Home"},
                           {AppIcon::swapVert, AppIcon::swapVertCircle, "Transfers"},
                           {AppIcon::devicesOutlined, AppIcon::devicesFilled, "Devices"},
                           {AppIcon::settingsOutlined, AppIcon::settingsFilled, "Settings"}};
  for (int index = 0; index < kHomeTabCount; ++index) {
    const Entry& entry = entries[index];
    auto* item = new DesktopNavItem(entry.icon, entry.selected, tr(entry.label), sidebar);
    item->setObjectName(QStringLiteral("nav%1").arg(index));
    connect(item, &QAbstractButton::clicked, this, [this, index] {
      // The view switches without waiting for the core loop. The call is needed even for the
      // current tab, because clicking a checkable button toggles it and showTab checks it again.
      showTab(index);
      if (actions_.selectTab) actions_.selectTab(index);
    });
    nav_.push_back(item);
    side->addWidget(item);
  }
  // Links neighbours in pairs, 0 to 1, 1 to 2 and 2 to 3, so the Tab key walks the sidebar from
  // top to bottom.
  for (int index = 1; index < kHomeTabCount; ++index) setTabOrder(nav_[index - 1], nav_[index]);
  side->addStretch(1);
  status_ = new ConnectionStatus(sidebar);
  side->addWidget(status_);
  row->addWidget(sidebar);

  auto* divider = new QFrame(home);
  divider->setFixedWidth(1);
  divider->setStyleSheet(QStringLiteral("background: %1;").arg(colors::kLightBorder.name()));
  row->addWidget(divider);

  views_ = new QStackedWidget(home);
  views_->setObjectName(QStringLiteral("views"));
  // The order in which the four views are added gives them their indexes, which have to match
  // HomeTab.
  views_->addWidget(placeholderView(views_, tr("Send files to nearby devices"), "sendPlaceholder"));
  // The callbacks pass through this screen's actions_, each of which may be left empty; then the
  // click has no effect beyond the view.
  transfers_ = new TransfersView(display_,
                                 {.selectFilter =
                                      [this](TaskFilter filter) {
                                        if (actions_.selectTaskFilter) actions_.selectTaskFilter(filter);
                                      },
                                  .open =
                                      [this](const std::string& id) {
                                        if (actions_.openTask) actions_.openTask(id);
                                      },
                                  .remove =
                                      [this](const std::string& id) {
                                        if (actions_.deleteTask) actions_.deleteTask(id);
                                      }},
                                 views_);
  views_->addWidget(transfers_);
  views_->addWidget(placeholderView(views_, tr("Devices"), "devicesPlaceholder"));
  views_->addWidget(placeholderView(views_, tr("Settings"), "settingsPlaceholder"));
  row->addWidget(views_, 1);
  // The home page takes index 0 of pages_, so pushed pages start at 1 and popPage can fall back to
  // it.
  pages_->addWidget(home);

  // A child of the screen that belongs to no layout, so it can float over the pages; placeNotice
  // sets its size and position.
  notice_ = new QLabel(this);
  notice_->setObjectName(QStringLiteral("notice"));
  notice_->setTextFormat(Qt::PlainText);
  notice_->setWordWrap(true);
  notice_->setStyleSheet(QStringLiteral("QLabel#notice { background: %1; color: white; border-radius: 8px;"
                                        " padding: 12px 16px; }")
                             .arg(colors::kDarkText.name()));
  notice_->hide();
  noticeTimer_ = new QTimer(this);
  noticeTimer_->setSingleShot(true);
  connect(noticeTimer_, &QTimer::timeout, notice_, &QWidget::hide);
  // Has to come after the views and sidebar items exist, since it selects in both.
  showTab(0);
}

HomeScreen::~HomeScreen() {
  // Waits for pages end with the screen.
  std::vector<Page> pushed = std::move(pushed_);
  // The list was emptied first, so a callback that leads to popPage finds no page and cannot run
  // another callback twice. Without these calls, a coroutine waiting in openTask would not learn
  // that its page is gone.
  for (auto& page : pushed) {
    if (page.closed) page.closed();
  }
}

// Changes only what is displayed and calls no action, so showModel can use it without sending the
// choice back to the core loop.
void HomeScreen::showTab(int index) {
  if (index < 0 || index >= kHomeTabCount) return;
  views_->setCurrentIndex(index);
  for (int i = 0; i < kHomeTabCount; ++i) nav_[i]->setChecked(i == index);
}

int HomeScreen::currentTab() const {
  return views_->currentIndex();
}

void HomeScreen::showModel(const std::shared_ptr<const HomeViewModel>& model) {
  const int tab = static_cast<int>(model->tab);
  // The usual case after a click, where the view has already switched, passes without touching the
  // stack.
  if (tab != views_->currentIndex()) showTab(tab);
  status_->setStatus(model->online, QString::fromStdString(model->connectionText));
  transfers_->showTasks(model->taskFilter, model->cards);
}

// Puts a view in the slot of a tab and deletes the one that was there. A null view or a tab
// outside the range is ignored.
void HomeScreen::setView(HomeTab tab, QWidget* view) {
  const int index = static_cast<int>(tab);
  if (view == nullptr || index < 0 || index >= kHomeTabCount) return;
  QWidget* old = views_->widget(index);
  // Setting the same view again must stop here, or it would be deleted below as the old one.
  if (old == view) return;
  const int current = views_->currentIndex();
  // The old view moves up one place and its removal closes the gap: for index 2, the new view is
  // at 2 and the old at 3 until removal brings the settings view back from 4 to 3.
  views_->insertWidget(index, view);
  views_->removeWidget(old);
  if (old == transfers_) transfers_ = nullptr;
  // Removing a widget from the stack does not delete it, so this is done separately.
  old->deleteLater();
  // Inserting and removing can shift the stack's current index, so the tab selected before is
  // restored, now with the new view if it was the one replaced.
  views_->setCurrentIndex(current);
}

QWidget* HomeScreen::view(HomeTab tab) const {
  return views_->widget(static_cast<int>(tab));
}

// Shows a page on top of the others and keeps closed until the page goes. The page comes from
// taskPageMaker_ when one is set; otherwise a simple page with a back button and a title is built
// here.
void HomeScreen::pushTaskPage(const std::string& taskId, std::function<void()> closed) {
  if (taskPageMaker_) {
    QPointer<HomeScreen> self = this;
    // The maker must return a widget and must not use the close callback before it returns: the
    // page is not yet in pushed_, so popPage would take the page below it.
    QWidget* made = taskPageMaker_(taskId, pages_, [self] {
      if (self) self->popPage();
    });
    made->setProperty("taskId", QString::fromStdString(taskId));
    pages_->addWidget(made);
    pages_->setCurrentWidget(made);
    pushed_.push_back({made, std::move(closed)});
    // A made page takes part in the keyboard focus by naming its back button like the one built
    // below; without such a child the focus is not set here.
    if (auto* back = made->findChild<QWidget*>(QStringLiteral("pageBack"))) back->setFocus();
    return;
  }
  auto* page = new QWidget(pages_);
  page->setObjectName(QStringLiteral("page"));
  page->setProperty("taskId", QString::fromStdString(taskId));
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(24, 16, 24, 24);
  auto* back = new QPushButton(appIcon(AppIcon::arrowBack, colors::kDarkText), QString(), page);
  back->setObjectName(QStringLiteral("pageBack"));
  back->setToolTip(QString::fromStdString(SourceTranslations::of(display_, "Go back")));
  // The button has an icon and no text, so a screen reader gets its name from the tooltip.
  back->setAccessibleName(back->toolTip());
  // Escape activates the button and so closes the page by the same path as a click.
  back->setShortcut(QKeySequence(Qt::Key_Escape));
  connect(back, &QPushButton::clicked, this, [this] { popPage(); });
  auto* title =
      new QLabel(QString::fromStdString(SourceTranslations::of(display_, "Transfer details")), page);
  title->setTextFormat(Qt::PlainText);
  applyTextRole(*title, TextRole::titleLarge);
  auto* top = new QHBoxLayout();
  top->setSpacing(12);
  top->addWidget(back);
  top->addWidget(title);
  top->addStretch(1);
  column->addLayout(top);
  column->addStretch(1);
  pages_->addWidget(page);
  pages_->setCurrentWidget(page);
  pushed_.push_back({page, std::move(closed)});
  back->setFocus();
}

void HomeScreen::popPage() {
  if (pushed_.empty()) return;
  // Taken off the list before anything else happens, so the callback at the end may push or pop
  // pages and finds the list consistent.
  Page page = std::move(pushed_.back());
  pushed_.pop_back();
  pages_->removeWidget(page.widget);
  // The call may come from a click on this page's own button; deleting at once would destroy the
  // button while it is still emitting its signal.
  page.widget->deleteLater();
  // The last page in the stack is the one on top: with home and two pages, one pop leaves a count
  // of 2 and shows index 1, and the next shows home at 0.
  pages_->setCurrentIndex(pages_->count() - 1);
  if (page.closed) page.closed();
}

int HomeScreen::pageDepth() const {
  return static_cast<int>(pushed_.size());
}

void HomeScreen::showNotice(const QString& text) {
  notice_->setText(text);
  // Placed after the text is set, because the height depends on it.
  placeNotice();
  notice_->show();
  // Pages may have been added since the notice was created, so it is brought to the front each
  // time.
  notice_->raise();
  // Starting a running timer restarts it, so a notice that replaces another gets its full time.
  noticeTimer_->start(kNoticeMilliseconds);
}

void HomeScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeNotice();
}

void HomeScreen::placeNotice() {
  // Keeps 24 pixels free on each side, within 200 to 560: a screen 1000 wide gives 560, one 500
  // wide gives 452, and one 220 wide gives 200.
  const int width = std::min(560, std::max(200, this->width() - 48));
  notice_->setFixedWidth(width);
  // The width is fixed first so that the height found here fits the wrapped text.
  notice_->adjustSize();
  notice_->move((this->width() - width) / 2, height() - notice_->height() - 24);
}

// ---- HomeWindowPages

HomeWindowPages::HomeWindowPages(boost::asio::any_io_executor core, HomeScreen* screen)
    : core_(std::move(core)), screen_(screen) {}

// Queues the page on the GUI thread and waits on the core loop until it closes. The callback
// handed to the screen runs on the GUI thread, so it posts the completion back to the core
// executor instead of completing there.
boost::asio::awaitable<void> HomeWindowPages::openTask(std::string taskId) {
  Completer<void> closed;
  QPointer<HomeScreen> screen = screen_;
  auto core = core_;
  auto finish = [core, closed]() mutable {
    boost::asio::post(core, [closed]() mutable { closed.tryComplete(); });
  };
  // With no screen there is no page to wait for, so the operation completes at once.
  if (!screen) co_return;
  const bool queued = QMetaObject::invokeMethod(
      screen.data(),
      [screen, taskId, finish]() mutable {
        // Tested again when the queued call runs; no page will be pushed in this case, so the wait
        // is ended from here.
        if (!screen) {
          finish();
          return;
        }
        screen->pushTaskPage(taskId, finish);
      },
      Qt::QueuedConnection);
  // A call that was not queued will not run finish, and waiting for it would not end.
  if (!queued) co_return;
  co_await closed.wait();
}

void HomeWindowPages::showNotice(std::string text) {
  QPointer<HomeScreen> screen = screen_;
  if (!screen) return;
  // Queued without a wait: the caller goes on at once and does not learn when the notice appears
  // or goes.
  QMetaObject::invokeMethod(
      screen.data(),
      [screen, text = QString::fromStdString(text)] {
        if (screen) screen->showNotice(text);
      },
      Qt::QueuedConnection);
}

}  // namespace marrobel::screens
