// The C interface of include/zan_client.h as P/Invoke declarations: the same functions, the same
// record layouts, nothing added. Session.cs is the wrapper that games use; this layer is for those
// who want the C calls themselves.
using System;
using System.Runtime.InteropServices;

namespace Zan
{
    /// <summary>What the calls of the kit return: Ok, or why not.</summary>
    public enum Result : int
    {
        Ok = 0,
        Argument = -1,  // a null pointer, or a value out of its range
        State = -2,     // not possible in the handle's present state
        Small = -3,     // the caller's buffer is too small; nothing was written to it
        TooLong = -4,   // a game datagram longer than Native.MaxPayload
        Resolve = -5,   // the server's HOST:PORT does not resolve, or is malformed
        Network = -6,   // the socket could not be made or used
        Memory = -7,    // no memory for the handle
        Random = -8,    // the system's random source failed
    }

    /// <summary>The handle's state, as zan_state reports it.</summary>
    public enum SessionState : int
    {
        Idle = 0,
        Matching = 1,
        Connecting = 2,
        Direct = 3,
        Relay = 4,
    }

    /// <summary>The types of Event.</summary>
    public enum EventType : int
    {
        None = 0,
        Waiting = 1,      // the server holds the request: RoomCode (a room) or Position (a queue)
        Busy = 2,         // the server is full; the request is repeated later
        Refused = 3,      // the server refused the request: Code and Text are the server's
        Matched = 4,      // paired: Text is the partner's name
        Connected = 5,    // a path to the partner: Path
        Datagram = 6,     // a game datagram from the partner: Size bytes of data
        Gone = 7,         // the partner is gone: Code is a GoneReason
        Manifest = 8,     // the manifest verified: Size is its body's length
        ManifestBad = 9,  // no good manifest
        ServerUp = 10,    // the server answered a probe
        NoAnswer = 11,    // the server left a request unanswered for the answer time: Code is an Asked
        ServerLost = 12,  // the server went silent or forgot the pair; the pairing goes on: Code is a LostReason
        ServerBack = 13,  // the server holds the pair again
    }

    /// <summary>The requests of EventType.NoAnswer.</summary>
    public enum Asked : int
    {
        Pairing = 1,      // a room, join or quick match: waiting ends, the session is idle
        Manifest = 2,     // the manifest fetch
        Probe = 3,        // the probe: the server is down, or does not reach this game
    }

    /// <summary>The times of zan_set_time that Config does not hold.</summary>
    public enum TimeKind : int
    {
        Answer = 1,       // a request the server leaves unanswered this long ends in EventType.NoAnswer
        DirectRetry = 2,  // on the relay, a round of punches to the partner's endpoints this often
        FirstRepeat = 3,  // an unanswered request's first repeat; each next one waits twice as long
        Punch = 4,        // while looking for a path after Matched, a round of punches this often
        BusyFirst = 5,    // after a full server the request waits this long, twice as long each time
        BusyMost = 6,     // ... up to this
        ServerSilent = 7, // paired: the pair's reminder unanswered this long makes the server lost
        ServerLostGrace = 8, // on the relay with the server lost, the partner's silence allowed beyond gone_after_ms
    }

    /// <summary>The levels of the log of Options.</summary>
    public enum LogLevel : int
    {
        Warning = 1,
        Info = 2,
        Debug = 3,
    }

    /// <summary>zan_address, field for field: a server address resolved beforehand (Native.zan_resolve).</summary>
    [StructLayout(LayoutKind.Sequential)]
    public unsafe struct Address
    {
        public byte family;        // 4 or 6
        public byte reserved;
        public ushort port;        // host byte order
        public fixed byte addr[16];
        public uint scope;
    }

    /// <summary>The log of Options: one line a call, valid only during the call.</summary>
    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate void LogCallback(IntPtr ctx, LogLevel level, IntPtr line);

    /// <summary>zan_options, field for field. Start from Native.zan_options_init.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct Options
    {
        public uint size;
        public uint event_queue;     // 16 to 65536 (default 64)
        public IntPtr log;           // a LogCallback made with Marshal.GetFunctionPointerForDelegate, or zero
        public IntPtr log_ctx;
        public LogLevel log_level;
        public int reserved;
        public IntPtr server_address;  // const zan_address*, or zero
    }

    /// <summary>zan_statistics, field for field; Size is set before the call.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct Statistics
    {
        public uint Size;
        public PathKind Path;
        public uint Tagged;
        public uint RttMs, RttLastMs, RttSamples;
        public uint LossInPermille, LossOutPermille;
        public ulong DirectSent, DirectSentBytes, DirectReceived, DirectReceivedBytes;
        public ulong RelaySent, RelaySentBytes, RelayReceived, RelayReceivedBytes;
        public ulong RelayLost, Forged, EventsDropped;
        public long HeardAgoMs;      // -1 when not paired
    }

    /// <summary>The server's error codes, as Event.Code carries them for Refused, Busy and ManifestBad.</summary>
    public enum ServerError : int
    {
        NoRoom = 1,       // no room has that code
        OtherBuild = 3,   // the room's game is another build
        Full = 4,         // the server is full
        BadRequest = 5,   // another protocol version, or a request the server does not know
        NoManifest = 6,   // the server has no update manifest
        Ticket = 7,       // no valid studio ticket for this build and time (Session.SetTicket)
    }

    /// <summary>Paths of EventType.Connected.</summary>
    public enum PathKind : int
    {
        None = 0,
        Direct = 1,
        Relay = 2,
    }

    /// <summary>Reasons of EventType.Gone.</summary>
    public enum GoneReason : int
    {
        Silent = 1,
        Left = 2,
        Ended = 3,
        NoPath = 4,
    }

    /// <summary>Reasons of EventType.ServerLost.</summary>
    public enum LostReason : int
    {
        Silent = 1,
        Forgot = 2,
    }

    /// <summary>zan_config, field for field. Start from Native.zan_config_init.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct Config
    {
        public IntPtr server;          // const char*: "host:port"; copied by zan_create
        public IntPtr player_name;     // const char*, or zero; copied by zan_create
        public uint build_lo;
        public ulong build_hi;
        public uint force_relay;
        public uint relay_after_ms;
        public uint gone_after_ms;
        public uint repeat_ms;
        public uint keepalive_ms;
        public uint direct_silent_ms;
        public uint pair_refresh_ms;
        public ushort local_port;
        public ushort reserved;
    }

    /// <summary>
    /// zan_event, field for field: one event of the queue. It is a plain value that the kit fills in
    /// place, so reading events allocates nothing; RoomCode and Text make strings, for the rare events
    /// that carry them, and CopyData copies a datagram into the game's own buffer.
    /// </summary>
    [StructLayout(LayoutKind.Sequential)]
    public unsafe struct Event
    {
        public EventType Type;
        public int Code;           // Refused, Busy, ManifestBad: the server's code; Gone: a GoneReason
        public PathKind Path;      // Connected
        public int Side;           // Matched: 0 when this game waited, 1 when it completed the pair
        public int Relay;          // Matched: 1 when the server relays for this pair
        public uint Position;      // Waiting: 1 for a room; a quick match's place in the queue
        public fixed byte room_code[8];
        public fixed byte text[64];
        public uint Size;          // Datagram: bytes of data; Manifest: the body's length
        public fixed byte data[Native.MaxPayload];

        /// <summary>Waiting, Matched: the room's code; "" for a quick match.</summary>
        public string RoomCode
        {
            get { fixed (byte* p = room_code) return Native.Text(p, 8); }
        }

        /// <summary>Refused, Busy, ManifestBad: a reason; Matched: the partner's name; Connected: an address.</summary>
        public string Text
        {
            get { fixed (byte* p = text) return Native.Text(p, 64); }
        }

        /// <summary>Copies the datagram's Size bytes to dest at offset; returns Size, or -1 when they do not fit.</summary>
        public int CopyData(byte[] dest, int offset)
        {
            if (dest == null || offset < 0 || Size > (uint)(dest.Length - offset)) return -1;
            fixed (byte* p = data) Marshal.Copy((IntPtr)p, dest, offset, (int)Size);
            return (int)Size;
        }
    }

    /// <summary>The functions of zan_client.h. Every time is milliseconds of one monotonic clock.</summary>
    public static unsafe class Native
    {
        // libzan_client.so.0 through its development link or libzan_client.so; libzan_client.dll on Windows.
        public const string Library = "libzan_client";

        public const int MaxPayload = 1399;
        public const int MaxTaggedPayload = 1387;   // on a pair whose frames are tagged
        public const int MaxManifest = 1218;
        public const int TicketLen = 52;            // a studio ticket's bytes
        public const uint DefaultAnswerMs = 10000;

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void zan_config_init(out Config cfg);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void zan_options_init(out Options opt);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern Result zan_resolve([MarshalAs(UnmanagedType.LPStr)] string server, out Address address);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern Result zan_create_with(ref Config cfg, ref Options opt, out IntPtr client);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern Result zan_create(ref Config cfg, out IntPtr client);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void zan_destroy(IntPtr client, ulong nowMs);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern Result zan_open_room(IntPtr client, ulong nowMs);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern Result zan_join_room(IntPtr client, [MarshalAs(UnmanagedType.LPStr)] string code, ulong nowMs);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern Result zan_quick_match(IntPtr client, ulong nowMs);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern Result zan_cancel(IntPtr client, ulong nowMs);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern Result zan_fetch_manifest(IntPtr client, byte[] publicKey32, ulong nowMs);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern Result zan_manifest(IntPtr client, byte[] buf, uint cap, out uint size);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern Result zan_use_directory(IntPtr client, byte[] publicKey32, ulong nowMs);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern Result zan_set_directory(IntPtr client, byte[] manifest, uint size, byte[] publicKey32);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern Result zan_route(IntPtr client, byte[] buf, uint cap);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern Result zan_probe(IntPtr client, ulong nowMs);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern Result zan_set_time(IntPtr client, TimeKind which, uint ms);

        // len is a size_t.
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern Result zan_set_ticket(IntPtr client, byte[] bytes, UIntPtr len);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern Result zan_stats(IntPtr client, ref Statistics st);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern Result zan_poll(IntPtr client, ulong nowMs);

        // 1 when an event was taken, 0 when the queue is empty, or a negative Result.
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int zan_next_event(IntPtr client, out Event ev);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern Result zan_send(IntPtr client, byte* data, uint size, ulong nowMs);

        // A SessionState, or Result.Argument for a null handle.
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int zan_state(IntPtr client);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern Result zan_local_address(IntPtr client, byte[] buf, uint cap);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern Result zan_public_address(IntPtr client, byte[] buf, uint cap);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr zan_socket(IntPtr client);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int zan_wait(IntPtr client, int timeoutMs);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern ulong zan_now_ms();

        // A static text of the library: read, never freed, so it comes back as a pointer.
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr zan_result_text(int result);

        /// <summary>The NUL-terminated UTF-8 text in the first cap bytes at p.</summary>
        internal static string Text(byte* p, int cap)
        {
            int n = 0;
            while (n < cap && p[n] != 0) n++;
            return n == 0 ? "" : System.Text.Encoding.UTF8.GetString(p, n);
        }

        /// <summary>zan_result_text as a string.</summary>
        public static string ResultText(Result r)
        {
            return Marshal.PtrToStringAnsi(zan_result_text((int)r)) ?? "";
        }
    }
}
