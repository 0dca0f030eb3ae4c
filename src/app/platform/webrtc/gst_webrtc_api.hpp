#pragma once

// The few types and functions of GStreamer's WebRTC library (libgstwebrtc-1.0, 1.22) that the adapter uses,
// declared from its reference documentation. Debian ships that library's headers only in a development
// package that pulls in OpenCV (~840 MB); the run-time package has the library itself, which the adapter
// links. Enumerations are read through their GType nicks at run time, so no enumeration values are copied
// here.

#include <gst/gst.h>
#include <gst/sdp/sdp.h>

extern "C" {

typedef struct _GstWebRTCDataChannel GstWebRTCDataChannel;

// GstWebRTCSDPType: "offer", "pranswer", "answer", "rollback".
typedef int GstWebRTCSDPType;

// Public layout of GstWebRTCSessionDescription (a boxed type).
typedef struct _GstWebRTCSessionDescription {
  GstWebRTCSDPType type;
  GstSDPMessage* sdp;
} GstWebRTCSessionDescription;

GType gst_webrtc_session_description_get_type(void);
GstWebRTCSessionDescription* gst_webrtc_session_description_new(GstWebRTCSDPType type, GstSDPMessage* sdp);
void gst_webrtc_session_description_free(GstWebRTCSessionDescription* desc);
GType gst_webrtc_sdp_type_get_type(void);

gboolean gst_webrtc_data_channel_send_data_full(GstWebRTCDataChannel* channel, GBytes* data, GError** error);
void gst_webrtc_data_channel_close(GstWebRTCDataChannel* channel);
}
