// The page's fixed values, in one place.

/** Local-storage key of the voice input preferences; the settings view writes it, the voice join reads it. */
export const VOICE_PREFS_KEY = "holvane.voice_prefs";

/** The daemon's default voice-activity settings, so an unset page asks for what the daemon would use anyway. */
export const DEFAULT_VOICE_MODE = "voice_activity";
export const DEFAULT_THRESHOLD_DBFS = -45;
export const DEFAULT_HANGOVER_MS = 300;

/** The range the settings slider offers; quieter than -60 dBFS is room noise, louder than -20 cuts off speech. */
export const THRESHOLD_DBFS_MIN = -60;
export const THRESHOLD_DBFS_MAX = -20;

/** Up to two seconds of hangover; longer keeps the microphone open through whole pauses. */
export const HANGOVER_MS_MIN = 0;
export const HANGOVER_MS_MAX = 2000;

/** An error stays longer than a notice, so there is time to read what failed. */
export const TOAST_ERROR_MS = 6000;
export const TOAST_MS = 4000;

/** Distance a context menu keeps from the window's edges. */
export const MENU_EDGE_MARGIN = 8;

/** Shown for a user whose id is empty. */
export const UNKNOWN_USER = "未知用户";

/** Characters of a user id shown while its display name is unknown. */
export const SHORT_ID_LENGTH = 6;

/** The daemon's state changes by the second (voice, paths); its answer is local and cheap. */
export const SNAPSHOT_POLL_MS = 1000;
/** Lobbies and members change rarely and come from the service, so they are asked for less often. */
export const LOBBY_POLL_MS = 30_000;
export const MEMBER_POLL_MS = 30_000;
/** The messages of the open text room: often enough to read as a chat, rare enough for the service. */
export const MESSAGE_POLL_MS = 3000;
/** Until the first sign-in check answers, it is asked again this often (the bridge may still be starting). */
export const AUTH_RETRY_MS = 5000;
/**
 * How long the first render waits for the sign-in check's answer before it
 * draws the splash: a bridge that starts at once answers well within it, and
 * the wait is short beside the web view's own start, which the window has
 * already shown empty for longer.
 */
export const FIRST_SCREEN_WAIT_MS = 100;

/**
 * Grades of a voice connection. Past about 150 ms of round trip people talk
 * over each other, and from 60 ms it is noticeable; a few percent of lost
 * packets is heard as clipping; jitter beyond the buffer's depth is heard as
 * gaps.
 */
export const QUALITY_LATENCY_GOOD_MS = 60;
export const QUALITY_LATENCY_FAIR_MS = 150;
export const QUALITY_LOSS_GOOD_PERCENT = 2;
export const QUALITY_LOSS_FAIR_PERCENT = 8;
export const QUALITY_JITTER_GOOD_MS = 30;
export const QUALITY_JITTER_FAIR_MS = 60;

/**
 * Keys (44 characters of base64) shown by their ends: enough to tell the
 * account's devices apart at a glance; short texts stay whole.
 */
export const SHORT_KEY_MAX = 16;
export const SHORT_KEY_HEAD = 8;
export const SHORT_KEY_TAIL = 6;

/** The control plane's limit on a display name. */
export const DISPLAY_NAME_MAX_LENGTH = 64;

/** Push-to-talk's global key, in the shell's accelerator form. */
export const PTT_SHORTCUT = "Ctrl+Shift+Space";

/** Without a resend time from the service, another sign-in mail waits a minute. */
export const MAGIC_LINK_DEFAULT_COOLDOWN_S = 60;

/** The product's name where the page shows it. */
export const PRODUCT_NAME = "Holvane";

/** Messages asked for per page; also the least shown for which older ones may exist. */
export const MESSAGE_PAGE_SIZE = 50;
/** Within this distance of the end the message list follows new messages. */
export const STICK_TO_BOTTOM_PX = 60;
/**
 * The service's limit on one message's text, in characters (code points, as
 * the service counts them; an emoji is one, not two).
 */
export const MESSAGE_MAX_LENGTH = 4000;
/**
 * From this many characters the composer shows its count beside the limit:
 * a long paste is seen nearing the limit before a send is refused for it.
 */
export const MESSAGE_COUNT_SHOWN_FROM = 3600;
/** How much of a message the deletion question quotes. */
export const DELETE_PREVIEW_CHARS = 120;
/** Lobby and room names, as the service takes them. */
export const NAME_MAX_LENGTH = 80;

/** Updates are looked for at start and then every six hours: often enough to spread a fix within a day. */
export const UPDATE_CHECK_INTERVAL_MS = 21_600_000;
/** Closing waits this long at most for leaving the network and the presence: the user asked for the window to go. */
export const CLOSE_LEAVE_TIMEOUT_MS = 3000;
