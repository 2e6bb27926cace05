// The page's root: it composes the concern hooks under app/ and picks the
// screen (splash, sign-in, loading lobbies, main) from what they hold. Each
// piece of state has one holder among them:
//   useUpdater    the update check and the close handling (first, with the page)
//   useToasts     the one toast; useBusy the busy mark
//   useSignIn     the account, the first auth.status and its retry, sign-out
//   useNames      the user names (the user's own is the account's)
//   useLobbies    the lobby list and its poll, the selected lobby and room
//   useDaemon     the daemon snapshot and its poll
//   useMembers    the shown lobby's members and the member pass
//   useVoice      voice join and leave, the room being connected to
//   useLobbyActions  the lobby and room actions (no state)
//   usePushToTalk the push-to-talk key while signed in
//   useLinks      holvane: links and the invite waiting for the sign-in
//   useSettingsDialogs  whether the settings or diagnostics dialog is open
// Their effects run in the order called here: the sign-in check, then (once
// signed in) the lobby poll, the snapshot poll, the member pass, the
// push-to-talk key and the waiting invite; the links are asked for at the
// start, after the sign-in check.

import type { ReactNode } from "react";
import { PRODUCT_NAME, PTT_SHORTCUT } from "./constants";
import { CentreColumn, MainGrid, PathBadge, Screen } from "./app/Frame";
import { accountName, canManage, centreTitle, myUserID, pathWord } from "./app/derive";
import { useBusy } from "./app/useBusy";
import { useDaemon } from "./app/useDaemon";
import { useLinks } from "./app/useLinks";
import { useLobbies } from "./app/useLobbies";
import { useLobbyActions } from "./app/useLobbyActions";
import { useMembers } from "./app/useMembers";
import { useNames } from "./app/useNames";
import { usePushToTalk } from "./app/usePushToTalk";
import { useSettingsDialogs } from "./app/useSettingsDialogs";
import { useSignIn } from "./app/useSignIn";
import { useToasts } from "./app/useToasts";
import { useVoice } from "./app/useVoice";
import { useDialog } from "./components/Dialog";
import { Toast } from "./components/Toast";
import { ViewBoundary } from "./components/ViewBoundary";
import { EmptyState, Spinner } from "./components/widgets";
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

export function App() {
  // First: the close handling and the first update check start with the page.
  const update = useUpdater();
  const dialog = useDialog();
  const toasts = useToasts();
  const busyMark = useBusy();
  const signIn = useSignIn(toasts, busyMark);
  const signedIn = signIn.auth.authenticated;
  const names = useNames({ id: myUserID(signIn.auth), name: accountName(signIn.auth) ?? "" });
  const lobbies = useLobbies(signedIn);
  const daemon = useDaemon(signedIn);
  const members = useMembers(signedIn, lobbies, daemon, names);
  const voice = useVoice(lobbies, daemon, members, busyMark, toasts);
  const actions = useLobbyActions(lobbies, dialog, toasts);
  usePushToTalk(signedIn, toasts);
  useLinks(signIn, lobbies, dialog, toasts);
  const dialogs = useSettingsDialogs();

  const { auth } = signIn;
  const { busy } = busyMark;
  const { showToast, copyText } = toasts;
  const { lobby, lobbyID, room } = lobbies;
  const { snapshot, refreshSnapshot } = daemon;
  const { getName, ensureNames } = names;
  const { joined, connecting } = voice;

  // ---- screens -------------------------------------------------------------

  const toastView = <Toast toast={toasts.toast} onDismiss={toasts.dismissToast} />;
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
        <LoginScreen
          busy={busy}
          cooldownSeconds={signIn.cooldownSeconds}
          loginURLs={signIn.loginURLs}
          onMagic={signIn.sendMagicLink}
        />
        {toastView}
      </Screen>
    );
  }

  if (!lobbies.lobbiesLoaded) {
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
  // The voice bar: in voice, while connecting, and wherever no text room is
  // open. Over a text room it stands above the composer (`inline`), elsewhere
  // it floats over the bottom of the centre.
  const overText = room?.type === "text";
  const voiceDock = (inline: boolean) =>
    (joined || connecting || !overText) && (
      <ViewBoundary onError={errorToast} fallback={null}>
        <VoiceDock
          snapshot={snapshot}
          busy={busy}
          shortcut={PTT_SHORTCUT}
          onLeave={() => void voice.leaveVoiceRoom()}
          refresh={refreshSnapshot}
          onError={errorToast}
          inline={inline}
        />
      </ViewBoundary>
    );
  return (
    <Screen background="bg-base-300" titleBar={titleBar}>
      <MainGrid
        rail={
          <ViewBoundary onError={errorToast}>
            <LobbyRail
              lobbies={lobbies.lobbies}
              activeID={lobbyID}
              onSelect={lobbies.selectLobby}
              onCreate={() => void actions.lobbyAction("createLobby")}
              onJoin={() => void actions.lobbyAction("joinLobby")}
            />
          </ViewBoundary>
        }
        sidebar={
          <ViewBoundary onError={errorToast} resetKey={lobbyID}>
            <LobbySidebar
              lobby={lobby}
              selectedRoomID={lobbies.selectedRoomID}
              connectingRoomID={voice.connectingRoomID}
              snapshot={snapshot}
              members={members.members}
              getName={getName}
              busy={busy}
              canManage={canManage(lobby)}
              accountName={accountName(auth)}
              onSelectRoom={voice.selectRoom}
              onCreateRoom={(type) => void actions.createRoom(type)}
              onInvite={() => void actions.lobbyAction("invite")}
              onRenameRoom={(target) => void actions.renameRoom(target)}
              onDeleteRoom={(target) => void actions.deleteRoom(target)}
              onReorderRoom={(target, step) => void actions.moveRoom(target, step)}
              onOpenSettings={dialogs.openSettings}
              onLeaveVoice={() => void voice.leaveVoiceRoom()}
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
              {overText ? (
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
                  aboveComposer={voiceDock(true)}
                />
              ) : connecting ? (
                <EmptyState icon={<span className="loading loading-ring loading-lg" />} title="正在连接语音" />
              ) : (
                <VoiceStage snapshot={snapshot} selfName={accountName(auth)} />
              )}
            </ViewBoundary>
            {!overText && voiceDock(false)}
          </CentreColumn>
        }
        members={
          <ViewBoundary onError={errorToast} resetKey={lobbyID}>
            <MemberList
              members={members.members}
              loading={members.membersLoading}
              getName={getName}
              onCopy={copyText}
            />
          </ViewBoundary>
        }
      />
      {dialogs.settingsOpen && (
        <ViewBoundary onError={errorToast} fallback={null}>
          <SettingsDialog
            snapshot={snapshot}
            auth={auth}
            close={dialogs.closeSettings}
            refreshSnapshot={refreshSnapshot}
            refreshAuth={signIn.refreshAuth}
            logout={() => void signIn.logout()}
            onError={errorToast}
            onNotice={notice}
            openDiagnostics={dialogs.openDiagnostics}
          />
        </ViewBoundary>
      )}
      {dialogs.diagnosticsOpen && (
        <ViewBoundary onError={errorToast} fallback={null}>
          <DiagnosticsDialog snapshot={snapshot} close={dialogs.closeDiagnostics} onError={errorToast} />
        </ViewBoundary>
      )}
      {toastView}
    </Screen>
  );
}
