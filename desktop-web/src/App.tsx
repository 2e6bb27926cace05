// The page's root and its only holder of application state. It finds out
// whether a user is signed in, keeps the lobbies, the selection, the members
// and the daemon snapshot current by polling the bridge, handles holvane:
// links, registers the push-to-talk key, owns the one toast, and chooses the
// screen: splash, sign-in, loading lobbies, main.

import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import {
  AUTH_RETRY_MS,
  LOBBY_POLL_MS,
  NAME_MAX_LENGTH,
  MEMBER_POLL_MS,
  PRODUCT_NAME,
  PTT_SHORTCUT,
  SNAPSHOT_POLL_MS,
} from "./constants";
import { CentreColumn, MainGrid, PathBadge, Screen } from "./app/Frame";
import {
  accountName,
  canManage,
  centreTitle,
  currentVoiceRoomID,
  inviteLinkText,
  magicLinkCooldown,
  myUserID,
  pathWord,
  roomsOf,
  roomsOfType,
  selectedLobby,
} from "./app/derive";
import { useDialog, type ConfirmOptions } from "./components/Dialog";
import { Toast, type ToastRecord, type ToastTone } from "./components/Toast";
import { ViewBoundary } from "./components/ViewBoundary";
import { EmptyState, Spinner } from "./components/widgets";
import { callBridge } from "./lib/bridge";
import { NO_SNAPSHOT, voiceJoined, type Snapshot } from "./lib/daemon";
import { parseDeepLink, type DeepLinkTarget } from "./lib/deepLink";
import { NameCache, nameFor } from "./lib/nameCache";
import { startPoll } from "./lib/poll";
import {
  authStateOf,
  lobbiesOf,
  membersOf,
  profilesOf,
  textIn,
  type AuthState,
  type LobbyEntry,
  type LoginURLs,
  type MemberEntry,
  type Profile,
  type RoomEntry,
  type RoomType,
} from "./lib/records";
import { secondsUntil } from "./lib/time";
import { useLatest } from "./lib/useLatest";
import { loadVoicePrefs } from "./lib/voicePrefs";
import { deepLinks, globalShortcuts } from "./shell/shell";
import { errorText } from "./shell/transport";
import { LoginScreen } from "./views/LoginScreen";
import { LobbyRail } from "./views/LobbyRail";
import { LobbySidebar } from "./views/LobbySidebar";
import { MemberList } from "./views/MemberList";
import { LobbyRailSkeleton, LobbySidebarSkeleton, MemberListSkeleton } from "./views/Skeletons";
import { DiagnosticsDialog } from "./views/DiagnosticsDialog";
import { SettingsDialog } from "./views/SettingsDialog";
import { TextRoom } from "./views/TextRoom";
import { VoiceDock } from "./views/VoiceDock";
import { VoiceStage } from "./views/VoiceStage";
import { TitleBar } from "./views/TitleBar";
import { installUpdate, retryUpdate } from "./updater/store";
import { useUpdater } from "./updater/useUpdater";

const STARTING: AuthState = { loading: true, authenticated: false };

function lookupProfiles(userIDs: string[]): Promise<Profile[]> {
  return callBridge("profiles.lookup", { user_ids: userIDs }).then(profilesOf);
}

/** What the page asks before it joins an invite that came by link; the lobby's name when the user knows it already. */
function inviteQuestion(lobbyID: string, lobbies: readonly LobbyEntry[]): ConfirmOptions {
  const lobbyName = lobbies.find((entry) => entry.lobby.id === lobbyID)?.lobby.name;
  return {
    title: "加入大厅？",
    message: (
      <>
        {"收到一个大厅邀请链接。\n"}
        {lobbyName !== undefined && (
          <>
            大厅：<bdi>{lobbyName}</bdi>
            {"\n"}
          </>
        )}
        {`大厅 ID：${lobbyID}\n加入后，大厅成员会看到你的在线状态，其中的消息与文件也会发给你。`}
      </>
    ),
    confirmLabel: "加入",
  };
}

type LobbyActionKind = "createLobby" | "joinLobby" | "invite";

export function App() {
  // First: the close handling and the first update check start with the page.
  const update = useUpdater();
  const dialog = useDialog();
  const [auth, setAuth] = useState<AuthState>(STARTING);
  const [loginURLs, setLoginURLs] = useState<LoginURLs | undefined>();
  const [toast, setToast] = useState<ToastRecord | null>(null);
  const toastCounter = useRef(0);
  const [cooldownUntil, setCooldownUntil] = useState(0);
  const [cooldownSeconds, setCooldownSeconds] = useState(0);
  const [lobbies, setLobbies] = useState<LobbyEntry[]>([]);
  const [lobbiesLoaded, setLobbiesLoaded] = useState(false);
  const [selectedLobbyID, setSelectedLobbyID] = useState("");
  const [selectedRoomID, setSelectedRoomID] = useState("");
  const [connectingRoomID, setConnectingRoomID] = useState("");
  const [members, setMembers] = useState<MemberEntry[]>([]);
  const [membersLoading, setMembersLoading] = useState(false);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [diagnosticsOpen, setDiagnosticsOpen] = useState(false);
  const [snapshot, setSnapshot] = useState<Snapshot>(NO_SNAPSHOT);
  const [busy, setBusy] = useState(false);
  const pendingInvite = useRef<DeepLinkTarget | null>(null);
  const [namesVersion, setNamesVersion] = useState(0);
  const [nameCache] = useState(() => new NameCache(lookupProfiles));
  // Whether `auth.status` has ever answered: until then a failure keeps
  // the page asking again.
  const authAnswered = useRef(false);

  // ---- derived -------------------------------------------------------------

  const signedIn = auth.authenticated;
  const lobby = selectedLobby(lobbies, selectedLobbyID);
  const lobbyID = lobby?.lobby.id ?? "";
  const room = roomsOf(lobby).find((r) => r.id === selectedRoomID);
  const voiceRoomID = currentVoiceRoomID(lobbies, snapshot);
  const joined = voiceJoined(snapshot);
  const connecting = connectingRoomID !== "" && !joined;
  const latestAuth = useLatest(auth);
  const latestLobbyID = useLatest(lobbyID);
  const latestRoom = useLatest(room);

  // ---- toasts and names ----------------------------------------------------

  const showToast = useCallback((message: ReactNode, tone: ToastTone) => {
    toastCounter.current += 1;
    setToast({ id: toastCounter.current, message, tone });
  }, []);
  const onError = useCallback((error: unknown) => showToast(errorText(error), "error"), [showToast]);

  const ensureNames = useCallback(
    async (userIDs: readonly string[]) => {
      if (await nameCache.ensure(userIDs)) setNamesVersion((version) => version + 1);
    },
    [nameCache],
  );
  // A new function whenever names arrive, so every view showing names redraws.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const getName = useCallback((userID: string) => nameFor(nameCache, userID), [nameCache, namesVersion]);

  // ---- refreshes -----------------------------------------------------------

  const refreshAuth = useCallback(async () => {
    const next = authStateOf(await callBridge("auth.status"));
    authAnswered.current = true;
    setAuth(next);
    if (!next.authenticated) setLoginURLs((await callBridge<LoginURLs | null>("auth.begin")) ?? undefined);
  }, []);

  const refreshLobbies = useCallback(async () => {
    try {
      const list = lobbiesOf(await callBridge("lobbies.list"));
      setLobbies(list);
      setSelectedLobbyID((old) => (old !== "" ? old : (list[0]?.lobby.id ?? "")));
    } finally {
      setLobbiesLoaded(true);
    }
  }, []);

  const refreshSnapshot = useCallback(async () => {
    setSnapshot((await callBridge<Snapshot | null>("daemon.snapshot")) ?? NO_SNAPSHOT);
  }, []);

  /** The members of `lobbyID`; a failure empties the list. Answers for a lobby no longer shown are dropped. */
  const loadMembers = useCallback(
    async (lobbyIDToLoad: string, showLoading = false) => {
      if (lobbyIDToLoad === "") {
        setMembers([]);
        return;
      }
      if (showLoading) setMembersLoading(true);
      try {
        const list = membersOf(await callBridge("lobbies.members", { lobby_id: lobbyIDToLoad }));
        if (latestLobbyID.current !== lobbyIDToLoad) return;
        setMembers(list);
        void ensureNames(list.map((member) => member.user_id));
      } catch {
        if (latestLobbyID.current === lobbyIDToLoad) setMembers([]);
      } finally {
        setMembersLoading(false);
      }
    },
    [ensureNames, latestLobbyID],
  );

  // ---- links ---------------------------------------------------------------

  const joinInvite = useCallback(
    async (target: DeepLinkTarget & { kind: "invite" }) => {
      try {
        await callBridge("lobbies.join", { lobby_id: target.lobbyID, code: target.code });
        await refreshLobbies();
        setSelectedLobbyID(target.lobbyID);
        showToast("已加入大厅", "success");
      } catch (error) {
        onError(error);
      }
    },
    [refreshLobbies, showToast, onError],
  );

  // An invite that came from outside (a link any page could open) joins
  // only once the user says so; one pasted into the join dialog does not
  // ask again.
  const askToJoinInvite = async (target: DeepLinkTarget & { kind: "invite" }) => {
    if (await dialog.confirm(inviteQuestion(target.lobbyID, lobbies))) await joinInvite(target);
  };
  const latestAskToJoinInvite = useLatest(askToJoinInvite);

  const handleDeepLink = useCallback(
    async (text: string) => {
      const target = parseDeepLink(text);
      if (!target) {
        showToast("链接无效", "error");
        return;
      }
      if (target.kind === "auth") {
        setBusy(true);
        try {
          await callBridge("auth.exchange", { code: target.code });
          await refreshAuth();
        } catch (error) {
          onError(error);
        } finally {
          setBusy(false);
        }
        return;
      }
      if (!latestAuth.current.authenticated) {
        // Kept until sign-in; a newer link replaces an older one.
        pendingInvite.current = target;
        showToast("登录后将询问是否加入邀请的大厅", "success");
        return;
      }
      await latestAskToJoinInvite.current(target);
    },
    [refreshAuth, latestAskToJoinInvite, showToast, onError, latestAuth],
  );

  // ---- start of the page -----------------------------------------------------

  useEffect(() => {
    let stopped = false;
    let retry: ReturnType<typeof setTimeout> | undefined;
    // Until the first answer, a failed check (the bridge not running, say)
    // shows the sign-in screen with the error once and asks again.
    const check = async (first: boolean) => {
      try {
        await refreshAuth();
      } catch (error) {
        if (stopped || authAnswered.current) return;
        setAuth((old) => (old.loading ? { ...old, loading: false } : old));
        if (first) onError(error);
        retry = setTimeout(() => {
          if (!authAnswered.current) void check(false);
        }, AUTH_RETRY_MS);
      }
    };
    void check(true);

    // The shell hands each link once, to the first ask of a page: handled
    // even when this effect was undone meanwhile (strict mode runs it twice).
    deepLinks
      .current()
      .then((urls) => {
        for (const url of urls) void handleDeepLink(url);
      })
      .catch(() => {});
    const stopLinks = deepLinks.onOpened((urls) => {
      for (const url of urls) void handleDeepLink(url);
    });
    return () => {
      stopped = true;
      clearTimeout(retry);
      stopLinks();
    };
  }, [refreshAuth, handleDeepLink, onError]);

  // ---- while signed in -----------------------------------------------------

  useEffect(() => {
    if (!signedIn) return;
    const stops = [
      startPoll(() => refreshLobbies(), LOBBY_POLL_MS),
      startPoll(() => refreshSnapshot(), SNAPSHOT_POLL_MS),
    ];
    return () => stops.forEach((stop) => stop());
  }, [signedIn, refreshLobbies, refreshSnapshot]);

  // The member pass: presence first, then the members; at once with the
  // loading mark, then without it, anew whenever the lobby or voice room changes.
  useEffect(() => {
    if (!signedIn) return;
    return startPoll(async (run) => {
      if (run === 0) setMembers([]);
      await callBridge("presence.update", { voice_room_id: voiceRoomID }).catch(() => {});
      await loadMembers(lobbyID, run === 0);
    }, MEMBER_POLL_MS);
  }, [signedIn, lobbyID, voiceRoomID, loadMembers]);

  useEffect(() => {
    if (!signedIn) return;
    let active = true;
    globalShortcuts
      .register(PTT_SHORTCUT, (event) => {
        callBridge("voice.ptt", { pressed: event.state === "pressed" }).catch(() => {});
      })
      .catch(() => {
        if (active) showToast(`PTT 快捷键 ${PTT_SHORTCUT} 注册失败，可能被其他应用占用`, "warning");
      });
    return () => {
      active = false;
      globalShortcuts.unregister(PTT_SHORTCUT).catch(() => {});
    };
  }, [signedIn, showToast]);

  useEffect(() => {
    if (!signedIn) return;
    const invite = pendingInvite.current;
    pendingInvite.current = null;
    if (invite?.kind === "invite") void latestAskToJoinInvite.current(invite);
  }, [signedIn, latestAskToJoinInvite]);

  // ---- sign-in -------------------------------------------------------------

  const sendMagicLink = useCallback(
    async (email: string) => {
      setBusy(true);
      try {
        const answer = await callBridge<{ retry_after?: unknown } | null>("auth.magic", { email });
        setCooldownUntil(Date.now() + magicLinkCooldown(answer?.retry_after) * 1000);
        showToast("登录链接已发送，请在这台电脑上打开邮件并确认。", "success");
      } catch (error) {
        onError(error);
      } finally {
        setBusy(false);
      }
    },
    [showToast, onError],
  );

  useEffect(() => {
    const tick = () => {
      const seconds = cooldownUntil === 0 ? 0 : secondsUntil(cooldownUntil);
      setCooldownSeconds(seconds);
      if (seconds === 0) setCooldownUntil(0);
      return seconds;
    };
    if (tick() === 0) return;
    const timer = setInterval(tick, 1000);
    return () => clearInterval(timer);
  }, [cooldownUntil]);

  // ---- lobby, room and member actions --------------------------------------

  const lobbyAction = async (kind: LobbyActionKind) => {
    try {
      if (kind === "createLobby") {
        const name = await dialog.promptText("创建大厅", {
          label: "大厅名称",
          placeholder: "例如：周末开黑",
          required: true,
          maxLength: NAME_MAX_LENGTH,
        });
        if (name !== null) await callBridge("lobbies.create", { name });
      } else if (kind === "joinLobby") {
        const values = await dialog.prompt({
          title: "加入大厅",
          fields: [
            { name: "lobby_id", label: "大厅 ID", required: true },
            { name: "code", label: "邀请码", required: true },
          ],
        });
        if (values) await callBridge("lobbies.join", { lobby_id: values.lobby_id, code: values.code });
      } else if (lobby) {
        const invite = await callBridge("lobbies.invite", { lobby_id: lobbyID });
        await navigator.clipboard.writeText(inviteLinkText(lobbyID, textIn(invite, "code")));
        showToast("邀请链接已复制", "success");
      }
      await refreshLobbies();
    } catch (error) {
      onError(error);
    }
  };

  const selectRoom = (target: RoomEntry) => {
    if (target.type === "voice") void joinVoiceRoom(target);
    else setSelectedRoomID(target.id);
  };

  // ---- voice -----------------------------------------------------------------

  // Joins the room's network with the stored preferences; the bridge leaves
  // another voice room or network itself, and changes nothing when this one
  // is joined already. On a failure the room stays selected: the snapshot
  // shows what the daemon really did.
  const joinVoiceRoom = async (target: RoomEntry) => {
    const networkID = target.vpn_namespace ?? "";
    if (networkID === "") return;
    setBusy(true);
    setConnectingRoomID(target.id);
    setSelectedRoomID(target.id);
    try {
      const prefs = loadVoicePrefs();
      await callBridge("voice.join_network", {
        network_id: networkID,
        mode: prefs.mode,
        threshold_dbfs: prefs.threshold_dbfs,
        hangover_ms: prefs.hangover_ms,
      });
      await refreshSnapshot();
      await callBridge("presence.update", { voice_room_id: target.id }).catch(() => {});
      if (latestLobbyID.current !== "") await loadMembers(latestLobbyID.current);
    } catch (error) {
      onError(error);
    } finally {
      setBusy(false);
      setConnectingRoomID("");
    }
  };

  const leaveVoiceRoom = async () => {
    setBusy(true);
    try {
      await callBridge("voice.leave");
      await callBridge("network.leave");
      await callBridge("presence.update", { voice_room_id: "" }).catch(() => {});
      await refreshSnapshot();
      if (latestLobbyID.current !== "") await loadMembers(latestLobbyID.current);
      if (latestRoom.current?.type === "voice") setSelectedRoomID("");
    } catch (error) {
      onError(error);
    } finally {
      setBusy(false);
    }
  };

  const createRoom = async (type: RoomType) => {
    if (!lobby) return;
    const name = await dialog.promptText(type === "text" ? "新建文字房间" : "新建语音房间", {
      label: "房间名称",
      required: true,
      maxLength: NAME_MAX_LENGTH,
    });
    if (name === null) return;
    try {
      await callBridge("rooms.create", { lobby_id: lobbyID, name, type });
      await refreshLobbies();
    } catch (error) {
      onError(error);
    }
  };

  const renameRoom = async (target: RoomEntry) => {
    const name = await dialog.promptText("重命名房间", {
      label: "房间名称",
      initial: target.name,
      required: true,
      maxLength: NAME_MAX_LENGTH,
    });
    if (name === null || name === target.name) return;
    try {
      await callBridge("rooms.update", { room_id: target.id, name });
      await refreshLobbies();
    } catch (error) {
      onError(error);
    }
  };

  const deleteRoom = async (target: RoomEntry) => {
    const confirmed = await dialog.confirm({
      title: (
        <>
          删除房间「<bdi>{target.name}</bdi>」
        </>
      ),
      message: "其中的消息与文件将一并删除，无法恢复。",
      confirmLabel: "删除",
      danger: true,
    });
    if (!confirmed) return;
    try {
      await callBridge("rooms.delete", { room_id: target.id });
      setSelectedRoomID((old) => (old === target.id ? "" : old));
      await refreshLobbies();
    } catch (error) {
      onError(error);
    }
  };

  // Swaps the room's position with its neighbour's: two updates, then the
  // fresh list. When the second fails, the first stays in force.
  const moveRoom = async (target: RoomEntry, step: -1 | 1) => {
    if (!lobby) return;
    const ofType = roomsOfType(lobby, target.type);
    const neighbour = ofType[ofType.findIndex((r) => r.id === target.id) + step];
    if (!neighbour) return;
    try {
      await callBridge("rooms.update", { room_id: target.id, position: neighbour.position });
      await callBridge("rooms.update", { room_id: neighbour.id, position: target.position });
      await refreshLobbies();
    } catch (error) {
      onError(error);
    }
  };

  const copyText = (text: string, label: string) => {
    // Inside the chain, so that a page without a clipboard fails the same way.
    Promise.resolve()
      .then(() => navigator.clipboard.writeText(text))
      .then(
        () => showToast(`${label}已复制`, "success"),
        () => showToast("复制失败", "error"),
      );
  };

  // ---- sign-out ------------------------------------------------------------

  // The page starts over from the sign-in check. A refused sign-out is said
  // so, and the page stays as it was: the user is still signed in.
  const logout = async () => {
    try {
      await callBridge("auth.logout");
    } catch (error) {
      onError(error);
      return;
    }
    window.location.reload();
  };

  // ---- screens -------------------------------------------------------------

  const dismissToast = useCallback(() => setToast(null), []);
  const toastView = <Toast toast={toast} onDismiss={dismissToast} />;
  const titleBar = (
    <TitleBar
      update={update}
      onInstall={() => void installUpdate().catch(() => showToast("更新安装失败", "error"))}
      onRetry={() => void retryUpdate()}
    />
  );

  if (auth.loading) {
    return (
      <Screen background="bg-base-300" titleBar={titleBar}>
        <div className="grid flex-1 place-items-center">
          <div className="flex flex-col items-center gap-4">
            <div className="grid h-16 w-16 place-items-center rounded-box bg-neutral text-xl font-semibold text-neutral-content">
              {PRODUCT_NAME[0]}
            </div>
            <Spinner label={`正在启动 ${PRODUCT_NAME}`} />
          </div>
        </div>
      </Screen>
    );
  }

  if (!signedIn) {
    return (
      <Screen background="bg-base-200" titleBar={titleBar}>
        <LoginScreen busy={busy} cooldownSeconds={cooldownSeconds} loginURLs={loginURLs} onMagic={sendMagicLink} />
        {toastView}
      </Screen>
    );
  }

  if (!lobbiesLoaded) {
    return (
      <Screen background="bg-base-300" titleBar={titleBar}>
        <MainGrid
          rail={<LobbyRailSkeleton />}
          sidebar={<LobbySidebarSkeleton />}
          centre={
            <main className="grid place-items-center bg-base-200">
              <Spinner label="正在载入大厅" />
            </main>
          }
          members={<MemberListSkeleton />}
        />
        {toastView}
      </Screen>
    );
  }

  const notice = (message: ReactNode) => showToast(message, "success");
  const errorToast = (message: string) => showToast(message, "error");
  return (
    <Screen background="bg-base-300" titleBar={titleBar}>
      <MainGrid
        rail={
          <ViewBoundary onError={errorToast}>
            <LobbyRail
              lobbies={lobbies}
              activeID={lobbyID}
              onSelect={(id) => {
                setSelectedLobbyID(id);
                setSelectedRoomID("");
              }}
              onCreate={() => void lobbyAction("createLobby")}
              onJoin={() => void lobbyAction("joinLobby")}
            />
          </ViewBoundary>
        }
        sidebar={
          <ViewBoundary onError={errorToast} resetKey={lobbyID}>
            <LobbySidebar
              lobby={lobby}
              selectedRoomID={selectedRoomID}
              connectingRoomID={connectingRoomID}
              snapshot={snapshot}
              members={members}
              getName={getName}
              busy={busy}
              canManage={canManage(lobby)}
              accountName={accountName(auth)}
              onSelectRoom={selectRoom}
              onCreateRoom={(type) => void createRoom(type)}
              onInvite={() => void lobbyAction("invite")}
              onRenameRoom={(target) => void renameRoom(target)}
              onDeleteRoom={(target) => void deleteRoom(target)}
              onReorderRoom={(target, step) => void moveRoom(target, step)}
              onOpenSettings={() => setSettingsOpen(true)}
              onLeaveVoice={() => void leaveVoiceRoom()}
              refreshSnapshot={refreshSnapshot}
              onError={errorToast}
              onCopy={copyText}
            />
          </ViewBoundary>
        }
        centre={
          <CentreColumn
            title={centreTitle(room)}
            badge={<PathBadge word={pathWord(snapshot, connecting)} connecting={connecting} />}
          >
            <ViewBoundary onError={errorToast} resetKey={room?.id}>
              {room?.type === "text" ? (
                <TextRoom
                  key={room.id}
                  room={room}
                  myUserID={myUserID(auth)}
                  canModerate={canManage(lobby)}
                  getName={getName}
                  ensureNames={(ids) => void ensureNames(ids)}
                  onError={errorToast}
                  onNotice={notice}
                  onCopy={copyText}
                />
              ) : connecting ? (
                <EmptyState icon={<span className="loading loading-ring loading-lg" />} title="正在连接语音" />
              ) : (
                <VoiceStage snapshot={snapshot} selfName={accountName(auth)} />
              )}
            </ViewBoundary>
            {(joined || connecting || room?.type !== "text") && (
              <ViewBoundary onError={errorToast} fallback={null}>
                <VoiceDock
                  snapshot={snapshot}
                  busy={busy}
                  shortcut={PTT_SHORTCUT}
                  onLeave={() => void leaveVoiceRoom()}
                  refresh={refreshSnapshot}
                  onError={errorToast}
                />
              </ViewBoundary>
            )}
          </CentreColumn>
        }
        members={
          <ViewBoundary onError={errorToast} resetKey={lobbyID}>
            <MemberList members={members} loading={membersLoading} getName={getName} onCopy={copyText} />
          </ViewBoundary>
        }
      />
      {settingsOpen && (
        <ViewBoundary onError={errorToast} fallback={null}>
          <SettingsDialog
            snapshot={snapshot}
            auth={auth}
            close={() => setSettingsOpen(false)}
            refreshSnapshot={refreshSnapshot}
            refreshAuth={refreshAuth}
            logout={() => void logout()}
            onError={errorToast}
            onNotice={notice}
            openDiagnostics={() => {
              setSettingsOpen(false);
              setDiagnosticsOpen(true);
            }}
          />
        </ViewBoundary>
      )}
      {diagnosticsOpen && (
        <ViewBoundary onError={errorToast} fallback={null}>
          <DiagnosticsDialog snapshot={snapshot} close={() => setDiagnosticsOpen(false)} onError={errorToast} />
        </ViewBoundary>
      )}
      {toastView}
    </Screen>
  );
}
