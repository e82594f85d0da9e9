#include "Platform/Clipboard/QtClipboard.h"
#include "tests/support/Waiting.h"

#include <QAbstractNativeEventFilter>
#include <QBuffer>
#include <QClipboard>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QSignalSpy>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <memory>
#include <optional>
#include <vector>

// Readable failure messages.
inline void PrintTo(const QString &value, std::ostream *out)
{
    *out << '"' << value.toStdString() << '"';
}

using namespace platform;
using namespace std::chrono_literals;

namespace {

using test_wait::waitUntil;

// Waits until Qt has handled every X event sent to it so far. Notifications that Qt turns into
// QClipboard::dataChanged (another owner took the selection, an owner went away, a clear) reach
// it some time after the change; a test that waits for "the next dataChanged" must not take a
// late one from an earlier step for it. A property change on a window of Qt's own, made on
// Qt's connection, comes back after everything the server sent before it.
class QtEventSync final : public QAbstractNativeEventFilter {
public:
    QtEventSync()
    {
        m_window.create();
        auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        m_connection = x11 ? x11->connection() : nullptr;
        if (!m_connection)
            return;
        static constexpr char name[] = "VONO_TEST_SYNC";
        xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
            m_connection, xcb_intern_atom(m_connection, 0, sizeof name - 1, name), nullptr);
        if (!reply)
            return;
        m_atom = reply->atom;
        std::free(reply);
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    ~QtEventSync() override { QCoreApplication::instance()->removeNativeEventFilter(this); }

    bool settle()
    {
        if (!m_connection || m_atom == XCB_NONE)
            return false;
        const quint32 mark = ++m_sent;
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, xcb_window_t(m_window.winId()),
                            m_atom, XCB_ATOM_CARDINAL, 32, 1, &mark);
        xcb_flush(m_connection);
        return waitUntil([&] { return m_seen == m_sent; });
    }

    bool nativeEventFilter(const QByteArray &type, void *message, qintptr *) override
    {
        if (type != "xcb_generic_event_t")
            return false;
        auto *event = static_cast<xcb_generic_event_t *>(message);
        if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY)
            return false;
        auto *notify = reinterpret_cast<xcb_property_notify_event_t *>(event);
        if (notify->atom != m_atom || notify->window != xcb_window_t(m_window.winId()))
            return false;
        ++m_seen; // every change gives one notification, in order
        return true;
    }

private:
    QWindow m_window;
    xcb_connection_t *m_connection = nullptr;
    xcb_atom_t m_atom = XCB_NONE;
    quint32 m_sent = 0;
    quint32 m_seen = 0;
};

QByteArray tinyPng()
{
    QImage image(4, 4, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

struct Content {
    const char *name;
    QByteArray bytes;
    QString target;              // what xclip offers it as; empty for text
    std::optional<QString> read; // what text() must give while it is on the clipboard
};

Content text(const char *name, const QString &value)
{
    return {name, value.toUtf8(), {}, value};
}

Content image()
{
    return {"image", tinyPng(), QStringLiteral("image/png"), std::nullopt};
}

class QtClipboardTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Take the selection back before ending the owners: an owner that dies holding it makes
        // the server send an "owner went away" notification late, which the next test would
        // take for the change it waits for. Having lost it, an owner exits by itself; a stopped
        // one is ended here, by its pid.
        m_sync.settle();
        m_clipboard.clearContents();
        for (auto &owner : m_owners) {
            if (owner->state() != QProcess::NotRunning) {
                owner->kill();
                owner->waitForFinished(5000);
            }
        }
    }

    // Starts xclip as the CLIPBOARD owner of `content` and returns once Qt has handled the
    // change of owner: Qt sees another client's change only when its event loop handles the X
    // server's notification (see QtClipboard.h).
    void putByAnotherClient(const Content &content)
    {
        ASSERT_TRUE(m_sync.settle());
        QSignalSpy changed(QGuiApplication::clipboard(), &QClipboard::dataChanged);
        QStringList arguments{QStringLiteral("-quiet"), QStringLiteral("-selection"),
                              QStringLiteral("clipboard"), QStringLiteral("-i")};
        if (!content.target.isEmpty())
            arguments << QStringLiteral("-t") << content.target;
        auto &owner = m_owners.emplace_back(std::make_unique<QProcess>());
        owner->start(QStringLiteral("xclip"), arguments);
        ASSERT_TRUE(owner->waitForStarted(5000));
        owner->write(content.bytes);
        owner->closeWriteChannel();
        ASSERT_TRUE(waitUntil([&] { return !changed.isEmpty(); }))
            << "xclip did not take the clipboard";
    }

    // What another client reads from CLIPBOARD; none when xclip could not read any text. Our
    // own process answers the request, so the event loop turns meanwhile.
    static std::optional<QByteArray> readByAnotherClient()
    {
        QProcess reader;
        reader.start(QStringLiteral("xclip"),
                     {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")});
        if (!waitUntil([&] { return reader.state() == QProcess::NotRunning; })) {
            reader.kill();
            reader.waitForFinished(5000);
            return std::nullopt;
        }
        if (reader.exitStatus() != QProcess::NormalExit || reader.exitCode() != 0)
            return std::nullopt;
        return reader.readAllStandardOutput();
    }

    QtEventSync m_sync;
    QtClipboard m_clipboard;
    std::vector<std::unique_ptr<QProcess>> m_owners;
};

// Plain text, text beyond Latin-1 (combining marks, CJK, a character outside the BMP), and
// line structure that must come through byte for byte.
const QString kTexts[] = {
    QStringLiteral("plain ascii"),
    QString::fromUtf8("Gr\xC3\xBC\xC3\x9F" "e \xE2\x80\x93 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E "
                      "\xF0\x9F\x98\x80 e\xCC\x81"),
    QStringLiteral("two\nlines\twith a tab\r\nand CRLF"),
};

TEST_F(QtClipboardTest, NothingOnTheClipboardReadsAsNone)
{
    EXPECT_EQ(m_clipboard.text(), std::nullopt);
}

TEST_F(QtClipboardTest, TextWeSetIsReadByAnotherClientAndByUs)
{
    for (const QString &value : kTexts) {
        SCOPED_TRACE(value.toStdString());
        m_clipboard.setText(value);
        EXPECT_EQ(m_clipboard.text(), value);
        EXPECT_EQ(readByAnotherClient(), value.toUtf8());
    }
}

TEST_F(QtClipboardTest, TextAnotherClientSetIsReadByUs)
{
    for (const QString &value : kTexts) {
        SCOPED_TRACE(value.toStdString());
        putByAnotherClient(text("text", value));
        EXPECT_EQ(m_clipboard.text(), value);
    }
}

// Each change by another client shows on the next read: nothing of the previous owner's (its
// text, or its list of formats) may linger, also when only the kind of content changes.
TEST_F(QtClipboardTest, AnotherClientsChangeIsSeenOnTheNextRead)
{
    struct Change {
        Content before;
        Content after;
    };
    const Change changes[] = {
        {text("text", QStringLiteral("first")), text("other text", QStringLiteral("second"))},
        {image(), text("text", QStringLiteral("after the image"))},
        {text("text", QStringLiteral("before the image")), image()},
    };
    for (const Change &change : changes) {
        SCOPED_TRACE(std::string(change.before.name) + " -> " + change.after.name);
        putByAnotherClient(change.before);
        EXPECT_EQ(m_clipboard.text(), change.before.read);
        putByAnotherClient(change.after);
        EXPECT_EQ(m_clipboard.text(), change.after.read);
    }
}

// A hung owner costs Qt's wait (up to 5 s per request) and must not pass for empty text. The
// first read leaves Qt holding the owner's list of formats, so the second asks for the text
// itself and gets no answer.
TEST_F(QtClipboardTest, AnOwnerThatStopsAnsweringGivesNoText)
{
    putByAnotherClient(text("text", QStringLiteral("soon stuck")));
    ASSERT_EQ(m_clipboard.text(), QStringLiteral("soon stuck"));
    ASSERT_EQ(::kill(pid_t(m_owners.back()->processId()), SIGSTOP), 0);
    EXPECT_EQ(m_clipboard.text(), std::nullopt);
    // The stuck owner is no longer asked; a new owner is read again at once.
    EXPECT_EQ(m_clipboard.text(), std::nullopt);
    putByAnotherClient(text("text", QStringLiteral("a new owner")));
    EXPECT_EQ(m_clipboard.text(), QStringLiteral("a new owner"));
}

TEST_F(QtClipboardTest, OurTextReplacesAnotherClientsAndTheirsReplacesOurs)
{
    putByAnotherClient(text("theirs", QStringLiteral("theirs")));
    m_clipboard.setText(QStringLiteral("ours"));
    EXPECT_EQ(m_clipboard.text(), QStringLiteral("ours"));
    EXPECT_EQ(readByAnotherClient(), QByteArray("ours"));

    putByAnotherClient(text("theirs again", QStringLiteral("theirs again")));
    EXPECT_EQ(m_clipboard.text(), QStringLiteral("theirs again"));
}

TEST_F(QtClipboardTest, ClearingLeavesNoTextWhoeverOwnedIt)
{
    m_clipboard.setText(QStringLiteral("ours"));
    m_clipboard.clearContents();
    EXPECT_EQ(m_clipboard.text(), std::nullopt);
    EXPECT_EQ(readByAnotherClient(), std::nullopt);

    putByAnotherClient(text("theirs", QStringLiteral("theirs")));
    m_clipboard.clearContents();
    EXPECT_EQ(m_clipboard.text(), std::nullopt);
    EXPECT_EQ(readByAnotherClient(), std::nullopt);
}

} // namespace
