# Sourced by the desktop session wrappers: starts a private D-Bus session bus
# that can start only the services named (a desktop session's own helpers,
# not the host's keyring or wallet daemons, which would ask for a password
# nobody types), and adds its process to the caller's `pids`.
#   start_private_session_bus <scratch folder> <service name>...
start_private_session_bus() {
    local scratch=$1 service
    shift
    mkdir "$scratch/services"
    for service in "$@"; do
        [[ -r /usr/share/dbus-1/services/$service.service ]] && ln -s "/usr/share/dbus-1/services/$service.service" "$scratch/services/"
    done
    cat >"$scratch/session.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$scratch/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
    eval "$(dbus-launch --sh-syntax --config-file="$scratch/session.conf")"
    pids+=("$DBUS_SESSION_BUS_PID")
}
