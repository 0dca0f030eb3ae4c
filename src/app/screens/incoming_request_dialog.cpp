/*
 * Draws the incoming-transfer dialog on the GUI thread and carries the user's answers to the state
 * on the core loop. make() creates the host first, wraps it in a publisher, then posts the
 * creation of the state, which gets that publisher. A published model with a new id makes the host
 * open a dialog, and a click travels back as a posted call carrying that id. The buttons do not
 * close the dialog themselves: it goes when a model with another id arrives, 0 included. The two
 * threads share the Holder, whose fields are read and written on the core loop.
 */
#include "app/screens/incoming_request_dialog.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>
#include <boost/asio/post.hpp>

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

QLabel* plainLabel(QWidget* parent, TextRole role, const QString& text) {
  auto* label = new QLabel(text, parent);
  // QLabel guesses the format by default and would render markup found in a peer's name; plain
  // text shows it literally.
  label->setTextFormat(Qt::PlainText);
  applyTextRole(*label, role);
  return label;
}

// The devices icon in a pale accent circle.
QLabel* headerIcon(QWidget* parent) {
  auto* icon = new QLabel(parent);
  icon->setFixedSize(48, 48);
  icon->setAlignment(Qt::AlignCenter);
  icon->setPixmap(iconPixmap(AppIcon::devicesOutlined, colors::kAccent, 26, parent->devicePixelRatioF()));
  QColor pale = colors::kAccent;
  pale.setAlphaF(0.12);
  // HexArgb keeps the 12 % alpha, which plain name() would drop. A radius of 24 is half of the
  // 48-pixel side, which makes the square a circle.
  icon->setStyleSheet(QStringLiteral("background:%1;border-radius:24px;").arg(pale.name(QColor::HexArgb)));
  return icon;
}

QWidget* fileTile(QWidget* parent, const IncomingFileTile& tile) {
  auto* widget = new QWidget(parent);
  widget->setObjectName(QStringLiteral("incomingTile"));
  widget->setProperty("video", tile.video);
  widget->setAttribute(Qt::WA_StyledBackground);
  widget->setFixedSize(76, 76);
  // The id selector limits the rule to the tile itself; without one, its child labels would take
  // the background and radius too.
  widget->setStyleSheet(
      QStringLiteral("#incomingTile{background:%1;border-radius:10px;}").arg(colors::kSelectedGround.name()));
  widget->setToolTip(q(tile.name));
  widget->setAccessibleName(q(tile.name));
  auto* column = new QVBoxLayout(widget);
  column->setContentsMargins(6, 8, 6, 6);
  column->setSpacing(4);
  auto* symbol = new QLabel(widget);
  symbol->setAlignment(Qt::AlignCenter);
  const QStyle::StandardPixmap kind = tile.video ? QStyle::SP_MediaPlay : QStyle::SP_FileIcon;
  symbol->setPixmap(widget->style()->standardIcon(kind).pixmap(28, 28));
  column->addWidget(symbol);
  auto* name = new ElidedTextLabel(widget);
  applyTextRole(*name, TextRole::bodySmall);
  name->setAlignment(Qt::AlignCenter);
  name->setFullText(q(tile.name));
  column->addWidget(name);
  return widget;
}

// A path breaks after its separators when it does not fit on one line.
QString breakablePath(const std::string& text) {
  QString out = q(text);
  // U+200B is a zero-width space: it draws nothing but allows a line break. "/home/in" gets one
  // after each of its two slashes, so the result is for display and no longer names the folder.
  out.replace(QLatin1Char('/'), QStringLiteral("/\u200B"));
  return out;
}

}  // namespace

// Builds all widgets once from a non-null model, which is dereferenced right away. The body reads
// model_ because the parameter has been moved from.
IncomingRequestDialog::IncomingRequestDialog(QWidget* parent,
                                             std::shared_ptr<const IncomingRequestViewModel> model,
                                             Actions actions)
    : QDialog(parent), model_(std::move(model)), actions_(std::move(actions)) {
  setObjectName(QStringLiteral("incomingRequest"));
  setWindowTitle(q(model_->title));
  setFixedWidth(kWidth);
  setWindowFlag(Qt::WindowCloseButtonHint, false);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 20);
  layout->setSpacing(12);

  auto* header = new QHBoxLayout();
  header->setSpacing(14);
  header->addWidget(headerIcon(this), 0, Qt::AlignTop);
  auto* title = plainLabel(this, TextRole::titleLarge, q(model_->title));
  title->setObjectName(QStringLiteral("incomingTitle"));
  title->setWordWrap(true);
  header->addWidget(title, 1);
  layout->addLayout(header);

  auto* size = plainLabel(this, TextRole::bodyMedium, q(model_->sizeText));
  size->setObjectName(QStringLiteral("incomingSize"));
  layout->addWidget(size);

  if (model_->folderLine) {
    auto* folder = plainLabel(this, TextRole::bodySmall, breakablePath(*model_->folderLine));
    folder->setObjectName(QStringLiteral("incomingFolder"));
    folder->setWordWrap(true);
    folder->setToolTip(q(*model_->folderLine));
    // Room for two lines plus two spare pixels: with a line spacing of 16 that is 34 pixels. A
    // longer path is cut there, and the tooltip holds the whole line.
    folder->setMaximumHeight(2 * folder->fontMetrics().lineSpacing() + 2);
    layout->addWidget(folder);
  }

  // The margins leave 520 - 48 = 472 pixels. Five tiles take 5 * 76 + 4 * 8 = 412 and fit; six
  // take 496 and scroll sideways. The height of 96 leaves 20 pixels below the 76-pixel tiles for
  // the horizontal scroll bar.
  auto* strip = new QScrollArea(this);
  strip->setObjectName(QStringLiteral("incomingTiles"));
  strip->setFrameShape(QFrame::NoFrame);
  strip->setWidgetResizable(true);
  strip->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  strip->setFocusPolicy(Qt::NoFocus);
  auto* tiles = new QWidget(strip);
  auto* row = new QHBoxLayout(tiles);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  for (const auto& tile : model_->tiles) row->addWidget(fileTile(tiles, tile));
  row->addStretch(1);
  strip->setWidget(tiles);
  strip->setFixedHeight(96);
  layout->addWidget(strip);

  if (model_->trustOffered) {
    auto* box = new QWidget(this);
    box->setObjectName(QStringLiteral("incomingTrustBox"));
    box->setAttribute(Qt::WA_StyledBackground);
    box->setStyleSheet(QStringLiteral("#incomingTrustBox{background:%1;border-radius:10px;}")
                           .arg(colors::kPageGround.name()));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(12, 10, 12, 10);
    // trust_ stays null when trust is not offered, and the focus code below relies on that. The
    // box starts unchecked, matching the state's initial false, so nothing is sent until the user
    // toggles it.
    trust_ = new QCheckBox(q(model_->trustLabel), box);
    trust_->setObjectName(QStringLiteral("incomingTrust"));
    column->addWidget(trust_);
    auto* note = plainLabel(box, TextRole::bodySmall, q(model_->trustNote));
    note->setObjectName(QStringLiteral("incomingTrustNote"));
    note->setWordWrap(true);
    column->addWidget(note);
    layout->addWidget(box);
    const std::uint64_t id = model_->dialogId;
    connect(trust_, &QCheckBox::toggled, this, [this, id](bool checked) {
      if (actions_.setTrust) actions_.setTrust(id, checked);
    });
  }

  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  reject_ = new QPushButton(q(model_->rejectLabel), this);
  reject_->setObjectName(QStringLiteral("incomingReject"));
  // Push buttons in a dialog are auto-default, so Enter would press Reject while it has the focus,
  // as it does at the start when there is no trust box. With this off, Enter reaches the default
  // accept button.
  reject_->setAutoDefault(false);
  accept_ = new QPushButton(q(model_->acceptLabel), this);
  accept_->setObjectName(QStringLiteral("incomingAccept"));
  accept_->setProperty("filled", true);
  accept_->setDefault(true);
  buttons->addWidget(reject_);
  buttons->addWidget(accept_);
  layout->addLayout(buttons);
  const std::uint64_t id = model_->dialogId;
  connect(reject_, &QPushButton::clicked, this, [this, id] {
    if (actions_.reject) actions_.reject(id);
  });
  connect(accept_, &QPushButton::clicked, this, [this, id] {
    if (actions_.accept) actions_.accept(id);
  });

  // The keyboard goes through the dialog from top to bottom: the trust choice, then Reject, then the accept
  // button; focus starts on the first of them.
  if (trust_) {
    setTabOrder(trust_, reject_);
    trust_->setFocus();
  } else {
    reject_->setFocus();
  }
  setTabOrder(reject_, accept_);
}

// ---- IncomingRequestHost

IncomingRequestHost::IncomingRequestHost(QWidget* window, IncomingRequestDialog::Actions actions)
    : QObject(window), window_(window), actions_(std::move(actions)) {}

// The dialog is a child of the window, not of the host, so it is deleted here. If the window
// destroyed it first, the QPointer is null and the delete does nothing.
IncomingRequestHost::~IncomingRequestHost() {
  delete dialog_.data();
}

// With dialog 3 open, another model 3 is ignored and leaves the user's trust choice alone, model 0
// closes the dialog, and model 4 replaces it.
void IncomingRequestHost::showModel(const std::shared_ptr<const IncomingRequestViewModel>& model) {
  if (!model) return;
  if (dialog_ && dialog_->dialogId() == model->dialogId) return;
  if (dialog_) {
    // hide() is used because reject() is overridden to do nothing, which makes QDialog refuse
    // close(). Deletion waits for the event loop, so the pointer is cleared at once to keep
    // dialog() from returning the old one.
    dialog_->hide();
    dialog_->deleteLater();
    dialog_.clear();
  }
  if (model->dialogId == 0) return;
  auto* dialog = new IncomingRequestDialog(window_.data(), model, actions_);
  dialog->setWindowModality(Qt::WindowModal);
  dialog_ = dialog;
  dialog->open();
}

// ---- IncomingRequestBinding

struct IncomingRequestBinding::Holder {
  std::unique_ptr<IncomingRequestState> state;
  bool disposed = false;
};

IncomingRequestBinding::IncomingRequestBinding(boost::asio::any_io_executor core, Clock& clock,
                                               DisplayContext display, IncomingRequestServices services)
    : core_(std::move(core)),
      clock_(clock),
      display_(std::move(display)),
      services_(std::move(services)),
      holder_(std::make_shared<Holder>()) {}

// The flag covers a dispose() that runs before the creation posted by make(): that function then
// builds nothing. Resetting the state cancels its listener and timer through its destructor.
void IncomingRequestBinding::dispose() {
  holder_->disposed = true;
  holder_->state.reset();
}

IncomingRequestHost* IncomingRequestBinding::make(QWidget* window) {
  auto holder = holder_;
  auto core = core_;
  using Operation = boost::asio::awaitable<void> (IncomingRequestState::*)(std::uint64_t);
  // Turns a coroutine method of the state into a click handler. The handler runs on the GUI thread
  // and just posts; the state pointer is tested on the core loop, where dispose() clears it.
  auto run = [core, holder](Operation operation, const char* what) {
    return [core, holder, operation, what](std::uint64_t id) {
      boost::asio::post(core, [core, holder, operation, what, id] {
        if (holder->state) spawnLogged(core, ((*holder->state).*operation)(id), what);
      });
    };
  };
  auto* host = new IncomingRequestHost(
      window, {.setTrust =
                   [core, holder](std::uint64_t id, bool trusted) {
                     boost::asio::post(core, [holder, id, trusted] {
                       if (holder->state) holder->state->setTrust(id, trusted);
                     });
                   },
               .accept = run(&IncomingRequestState::accept, "Accepting an incoming transfer"),
               .reject = run(&IncomingRequestState::reject, "Rejecting an incoming transfer")});
  auto publish = latestModelPublisher<IncomingRequestHost, IncomingRequestViewModel>(host);
  // The disposed check precedes every read through `this`. The binding must therefore outlive this
  // function unless dispose() has already run on the core loop.
  boost::asio::post(core, [this, holder, publish] {
    if (holder->disposed) return;
    holder->state = std::make_unique<IncomingRequestState>(core_, clock_, display_, services_, publish);
  });
  return host;
}

}  // namespace marrobel::screens
