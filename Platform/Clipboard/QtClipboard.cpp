#include "Platform/Clipboard/QtClipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace platform {

QtClipboard::QtClipboard()
{
    m_ownerChanged = QObject::connect(QGuiApplication::clipboard(), &QClipboard::changed, [this](QClipboard::Mode mode) {
        if (mode == QClipboard::Clipboard) {
            m_stalledSince.invalidate();
        }
    });
}

QtClipboard::~QtClipboard()
{
    QObject::disconnect(m_ownerChanged);
}

std::optional<QString> QtClipboard::text() const
{
    if (m_stalledSince.isValid()) {
        if (!m_stalledSince.hasExpired(kStalledOwnerPause.count())) {
            return std::nullopt;
        }
        m_stalledSince.invalidate();
    }
    QElapsedTimer reading;
    reading.start();
    const std::optional<QString> text = readText();
    if (!text && reading.hasExpired(kSlowRead.count())) {
        m_stalledSince.start();
    }
    return text;
}

std::optional<QString> QtClipboard::readText()
{
    const QMimeData *data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    // hasText() is "text/plain is among the formats"; an image-only owner offers none of the
    // text targets Qt maps to it. Without this check Qt would ask for the text anyway and some
    // owners (xclip) answer any target with their bytes, an image's included.
    if (!data || !data->hasText())
        return std::nullopt;
    QString text = data->text();
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

void QtClipboard::clearContents()
{
    // Also takes the selection away from another owner: afterwards nobody holds it.
    QGuiApplication::clipboard()->clear(QClipboard::Clipboard);
}

void QtClipboard::setText(const QString &text)
{
    m_stalledSince.invalidate();
    // Qt offers it as UTF8_STRING, text/plain;charset=utf-8, STRING and TEXT, and answers other
    // clients' requests from its event loop for as long as this process owns the selection.
    QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
}

} // namespace platform
