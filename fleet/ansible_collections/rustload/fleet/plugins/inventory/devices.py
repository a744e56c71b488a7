# The devices rustload reads over SSH, as an Ansible inventory: read from
# `rustload device list --message-format json`, never from the records' files.
from __future__ import annotations

DOCUMENTATION = r"""
name: devices
short_description: The devices that rustload read over SSH
description:
  - Lists the devices of the user's rustload device records that were read over SSH, as
    C(rustload device list --message-format json) gives them.
  - Each host carries its address, key, pinned host key and glibc, and is in the group
    C(rustload) and in a group for its glibc (C(glibc_2_36) for 2.36).
  - The inventory file's name ends in C(.rustload.yml) (or C(.rustload.yaml)).
options:
  plugin:
    description: Marks the file as one for this plugin.
    required: true
    choices: ["rustload.fleet.devices"]
  rustload:
    description: The rustload program to run.
    type: string
    default: rustload
  devices:
    description: Only the devices of these names (default, an empty list, every device read over SSH).
    type: list
    elements: string
    default: []
"""

EXAMPLES = r"""
# devices.rustload.yml
plugin: rustload.fleet.devices
"""

import json
import shlex
import subprocess
from urllib.parse import urlsplit

from ansible.errors import AnsibleParserError
from ansible.plugins.inventory import BaseInventoryPlugin


class InventoryModule(BaseInventoryPlugin):
    NAME = "rustload.fleet.devices"

    def verify_file(self, path):
        return super().verify_file(path) and path.endswith((".rustload.yml", ".rustload.yaml"))

    def _device_records(self, program):
        try:
            listed = subprocess.run([program, "device", "list", "--message-format", "json"],
                                    capture_output=True, text=True, check=False)
        except OSError as error:
            raise AnsibleParserError(f"cannot run {program}: {error}") from error
        if listed.returncode != 0:
            raise AnsibleParserError(f"{program} device list failed (exit status {listed.returncode}): "
                                     f"{listed.stderr.strip()}")
        records = []
        for line in listed.stdout.splitlines():
            message = json.loads(line)
            if message.get("reason") == "device":
                records.append(message)
        return records

    def parse(self, inventory, loader, path, cache=True):
        super().parse(inventory, loader, path, cache)
        self._read_config_data(path)
        program = self.get_option("rustload")
        wanted = set(self.get_option("devices"))
        self.inventory.add_group("rustload")
        for record in self._device_records(program):
            name = record["name"]
            if not record.get("ssh_url") or (wanted and name not in wanted):
                continue
            url = urlsplit(record["ssh_url"])
            self.inventory.add_host(name, group="rustload")
            variables = {
                "ansible_host": url.hostname,
                "ansible_user": url.username or "root",
                "rustload_address": record["ssh_url"],
                "rustload_glibc": record["glibc"],
                "rustload_known_hosts": record.get("ssh_known_hosts", ""),
                "rustload_launcher_path": record.get("launcher_path", ""),
            }
            if url.port:
                variables["ansible_port"] = url.port
            if record.get("ssh_key"):
                variables["ansible_ssh_private_key_file"] = record["ssh_key"]
            if record.get("ssh_known_hosts"):
                # Ansible's own ssh, for a raw task, checks the same pinned host key rustload does.
                variables["ansible_ssh_common_args"] = " ".join(
                    ["-o", shlex.quote("UserKnownHostsFile=" + record["ssh_known_hosts"]),
                     "-o", "StrictHostKeyChecking=yes"])
            for key, value in variables.items():
                self.inventory.set_variable(name, key, value)
            group = "glibc_" + record["glibc"].replace(".", "_")
            self.inventory.add_group(group)
            self.inventory.add_child(group, name)
