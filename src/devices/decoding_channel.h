// Every character a device sends reaches the records.
#pragma once

#include "interp/ref.h"

namespace devices {

// Makes the SSH channel of netmiko's `connection` decode what it reads with one incremental
// decoder of the channel's encoding (netmiko's `encoding`, UTF-8 by default) across reads, bytes
// that are not valid shown as U+FFFD. A connection without an SSH channel of netmiko's (a
// stand-in, a Telnet or serial session) is left as it is.
//
// netmiko decodes each chunk it reads on its own, dropping what does not decode: a character
// split across two reads (as in any long output with non-ASCII text: one read takes at most
// 64 KiB) vanishes, and so do bytes of another encoding. It has no parameter for either, so the
// channel's `read_buffer`, the one place where it turns bytes into text, is replaced on this one
// channel object by the same read through the decoder. As Python:
//
//     def decode_across_reads(connection):
//         channel = getattr(connection, "channel", None)
//         if not isinstance(channel, netmiko.channel.SSHChannel):
//             return
//         decoder = codecs.getincrementaldecoder(channel.encoding)(errors="replace")
//
//         def read_buffer():        # netmiko's SSHChannel.read_buffer, but for the decoding
//             if channel.remote_conn is None:
//                 raise ReadException("Attempt to read, but there is no active channel.")
//             if not channel.remote_conn.recv_ready():
//                 return ""
//             outbuf = channel.remote_conn.recv(MAX_BUFFER)
//             if len(outbuf) == 0:
//                 raise ReadException("Channel stream closed by remote device.")
//             return decoder.decode(outbuf)
//
//         channel.read_buffer = read_buffer
//
// It is done once the connection is made: what netmiko read while logging in (banners, the
// prompt) is no record, and it has read the channel empty by then.
void decode_across_reads(PyObject* connection);

} // namespace devices
