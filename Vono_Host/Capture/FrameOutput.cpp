#include "Vono_Host/Capture/FrameOutput.h"

#include <QStringList>

namespace vono {

using platform::PixelBuffer;

FrameOutput::FrameOutput(Handler handler) : m_handler(std::move(handler))
{
    Q_ASSERT(m_handler);
}

void FrameOutput::receive(platform::CaptureSample sample) const
{
    m_handler(std::move(sample));
}

std::optional<qint64> FrameOutput::frameStatus(const platform::CaptureSample &sample)
{
    const int status = static_cast<int>(sample.status);
    if (status < static_cast<int>(platform::FrameStatus::Complete)
        || status > static_cast<int>(platform::FrameStatus::Stopped))
        return std::nullopt;
    return status;
}

QString FrameOutput::fourCC(quint32 code)
{
    QString text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto byte = static_cast<char>((code >> shift) & 0xFF);
        text += (byte >= 32 && byte <= 126) ? QLatin1Char(byte) : QLatin1Char('.');
    }
    return text;
}

namespace {

// Every column (row) of a small picture, else about eight steps across it.
int samplingStep(int extent)
{
    return extent >= 9 ? extent / 8 : 1;
}

} // namespace

std::optional<double> FrameOutput::averageLuma(const PixelBuffer &buffer)
{
    if (buffer.planeCount() > 0) {
        const uint8_t *data = buffer.planeBaseAddress(0);
        const int width = buffer.planeWidth(0);
        const int height = buffer.planeHeight(0);
        const int stride = buffer.planeBytesPerRow(0);
        if (!data || width <= 0 || height <= 0)
            return std::nullopt;
        qint64 sum = 0;
        qint64 count = 0;
        for (int y = 0; y < height; y += samplingStep(height)) {
            for (int x = 0; x < width; x += samplingStep(width)) {
                sum += data[qint64(y) * stride + x];
                ++count;
            }
        }
        return double(sum) / double(count);
    }
    if (buffer.pixelFormat() != platform::pixel_format::BGRA)
        return std::nullopt;
    const uint8_t *data = buffer.baseAddress();
    const int width = buffer.width();
    const int height = buffer.height();
    const int stride = buffer.bytesPerRow();
    if (!data || width <= 0 || height <= 0)
        return std::nullopt;
    double sum = 0;
    qint64 count = 0;
    for (int y = 0; y < height; y += samplingStep(height)) {
        for (int x = 0; x < width; x += samplingStep(width)) {
            const uint8_t *pixel = data + qint64(y) * stride + qint64(x) * 4;
            sum += 0.2126 * pixel[2] + 0.7152 * pixel[1] + 0.0722 * pixel[0];
            ++count;
        }
    }
    return sum / double(count);
}

std::optional<platform::RTCVideoFrame> FrameOutput::videoFrame(const PixelBuffer &buffer,
                                                               qint64 timestampNs)
{
    platform::RTCVideoFrame frame;
    frame.width = buffer.width();
    frame.height = buffer.height();
    frame.timestampNs = timestampNs;
    frame.rotation = 0;
    if (buffer.pixelFormat() == platform::pixel_format::BGRA && buffer.planeCount() == 0) {
        frame.format = platform::RTCPixelFormat::BGRA;
        frame.planes = {buffer.baseAddress(), nullptr};
        frame.strides = {buffer.bytesPerRow(), 0};
    } else if (buffer.pixelFormat() == platform::pixel_format::NV12FullRange
               && buffer.planeCount() == 2) {
        frame.format = platform::RTCPixelFormat::NV12;
        frame.planes = {buffer.planeBaseAddress(0), buffer.planeBaseAddress(1)};
        frame.strides = {buffer.planeBytesPerRow(0), buffer.planeBytesPerRow(1)};
    } else {
        return std::nullopt;
    }
    if (!frame.isValid())
        return std::nullopt;
    return frame;
}

QString FrameOutput::diagnosticsLine(const CaptureCounters &counters, const PixelBuffer *buffer,
                                     std::optional<double> averageLuma)
{
    const QString none = QStringLiteral("none");
    const QString size = buffer ? QStringLiteral("%1x%2").arg(buffer->width()).arg(buffer->height())
                                : none;
    const QString format = buffer ? fourCC(buffer->pixelFormat()) : none;
    QStringList statuses; // std::map keeps them sorted by status
    for (const auto &[status, count] : counters.droppedStatusCounts)
        statuses << QStringLiteral("%1:%2").arg(status).arg(count);
    const QString luma = averageLuma ? QString::asprintf("%.1f", *averageLuma)
                                     : QStringLiteral("n/a");
    return QStringLiteral("Capture frames received=%1 forwarded=%2 droppedAttachments=%3 "
                          "droppedPixelBuffers=%4 droppedStatuses=%5 pixelBuffer=%6 "
                          "pixelFormat=%7 avgLuma=%8")
        .arg(counters.receivedSampleCount)
        .arg(counters.forwardedFrameCount)
        .arg(counters.droppedAttachmentCount)
        .arg(counters.droppedPixelBufferCount)
        .arg(statuses.join(QLatin1Char(',')), size, format, luma);
}

} // namespace vono
