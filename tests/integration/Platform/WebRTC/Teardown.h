#pragma once

#include "Waiting.h"

#include <QFile>
#include <QSet>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

// What a torn-down connection must leave behind: nothing. Shared by the engine's own tests and
// the browser ones.
namespace rtc_test {

// Follows a GObject without keeping it: the reference is cleared when its last owner lets go.
// Thread-safe: webrtcbin may drop its last reference on one of its own threads.
class WeakObject {
public:
    explicit WeakObject(gpointer object) { g_weak_ref_init(&m_ref, object); }
    ~WeakObject() { g_weak_ref_clear(&m_ref); }
    WeakObject(const WeakObject &) = delete;
    WeakObject &operator=(const WeakObject &) = delete;

    bool isGone() { return describe().empty(); }
    // Empty once freed; otherwise the object's name and the references others still hold.
    std::string describe()
    {
        auto *object = static_cast<GObject *>(g_weak_ref_get(&m_ref));
        if (!object) {
            return {};
        }
        std::string text = GST_IS_OBJECT(object) ? GST_OBJECT_NAME(object) : G_OBJECT_TYPE_NAME(object);
        text += " still has " + std::to_string(object->ref_count - 1) + " references";
        g_object_unref(object);
        return text;
    }

private:
    GWeakRef m_ref;
};

// Every element inside `bin`, at any depth, followed weakly: what a torn-down pipeline must
// take with it (webrtcbin's transports and ICE elements, the send chains).
class WeakElements {
public:
    explicit WeakElements(GstElement *bin)
    {
        GstIterator *children = gst_bin_iterate_recurse(GST_BIN(bin));
        GValue item = G_VALUE_INIT;
        while (gst_iterator_next(children, &item) == GST_ITERATOR_OK) {
            m_elements.push_back(std::make_unique<WeakObject>(g_value_get_object(&item)));
            g_value_reset(&item);
        }
        g_value_unset(&item);
        gst_iterator_free(children);
    }

    std::size_t size() const { return m_elements.size(); }
    // Empty once every one is freed; otherwise the survivors.
    std::string describe()
    {
        std::string text;
        for (const auto &element : m_elements) {
            if (const std::string alive = element->describe(); !alive.empty()) {
                text += (text.empty() ? "" : ", ") + alive;
            }
        }
        return text;
    }
    bool areGone() { return describe().empty(); }

private:
    std::vector<std::unique_ptr<WeakObject>> m_elements;
};

// The element of `bin` made by `factory` (borrowed: the bin holds it), or null.
inline GstElement *childMadeBy(GstElement *bin, const char *factory)
{
    GstElement *match = nullptr;
    GstIterator *children = gst_bin_iterate_elements(GST_BIN(bin));
    GValue item = G_VALUE_INIT;
    while (!match && gst_iterator_next(children, &item) == GST_ITERATOR_OK) {
        auto *element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory *made = gst_element_get_factory(element);
        if (made && g_strcmp0(GST_OBJECT_NAME(made), factory) == 0) {
            match = element;
        }
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(children);
    return match;
}

// The UDP sockets this process holds open (IPv4 and IPv6, in its network namespace): the
// sockets the kernel lists, matched by inode against this process's descriptors.
inline int openUdpSockets()
{
    QSet<QByteArray> udpInodes;
    for (const char *table : {"/proc/self/net/udp", "/proc/self/net/udp6"}) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly)) {
            continue;
        }
        file.readLine(); // the header
        while (!file.atEnd()) {
            const QList<QByteArray> fields = file.readLine().simplified().split(' ');
            if (fields.size() > 9) {
                udpInodes.insert(fields[9]);
            }
        }
    }
    int open = 0;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string(); // "socket:[<inode>]"
        if (!error && target.rfind("socket:[", 0) == 0 && target.size() > 9 &&
            udpInodes.contains(QByteArray::fromStdString(target.substr(8, target.size() - 9)))) {
            ++open;
        }
    }
    return open;
}

// Waits for a torn-down connection's pipeline, its webrtcbin, every one of its elements and the
// UDP sockets it opened (those beyond `socketsBefore`) to be gone.
inline void expectTornDown(WeakObject &pipeline, WeakObject &webrtcbin, WeakElements &elements, int socketsBefore)
{
    EXPECT_TRUE(test_wait::waitUntil([&] { return pipeline.isGone() && webrtcbin.isGone(); }))
        << pipeline.describe() << "; " << webrtcbin.describe();
    EXPECT_TRUE(test_wait::waitUntil([&] { return elements.areGone(); })) << elements.describe();
    EXPECT_TRUE(test_wait::waitUntil([&] { return openUdpSockets() <= socketsBefore; }))
        << openUdpSockets() << " UDP sockets open, " << socketsBefore << " before";
}

} // namespace rtc_test
