// vesk_sdk.node.facade: the node facades for the platform's standard node kinds.
#include "vesk_sdk/node/facade.hpp"

#include "core/calls.hpp"
#include "core/class_statement.hpp"
#include "core/compatibility.hpp"
#include "core/optional.hpp"
#include "entry/module_tree.hpp"

namespace vesk {

namespace {

// Global names of the module, each looked up afresh where a method uses it.
const Name ConfigT{"ConfigT"}, Node{"Node"}, Generic{"Generic"}, TypeVar{"TypeVar"},
    BaseModel{"BaseModel"}, Callable{"Callable"}, ActionResponse{"ActionResponse"},
    ObservationStep{"ObservationStep"}, TeleopRequest{"TeleopRequest"},
    ReceivedMessage{"ReceivedMessage"}, RobotCommand{"RobotCommand"}, RobotStep{"RobotStep"},
    FieldContract{"FieldContract"}, PayloadContract{"PayloadContract"}, ValueKind{"ValueKind"},
    OverflowPolicy{"OverflowPolicy"}, ROBOT_STEP_PORT{"ROBOT_STEP_PORT"},
    CONTROLLER_ACTION_PORT{"CONTROLLER_ACTION_PORT"},
    ROBOT_OBSERVATION_PORT{"ROBOT_OBSERVATION_PORT"},
    ROBOT_ACTION_COMMAND_PORT{"ROBOT_ACTION_COMMAND_PORT"},
    ROBOT_COMMAND_PORT{"ROBOT_COMMAND_PORT"},
    SENSOR_OBSERVATION_PORT{"SENSOR_OBSERVATION_PORT"}, CAMERA_IMAGE_PORT{"CAMERA_IMAGE_PORT"},
    CAMERA_IMAGE_FIELD{"CAMERA_IMAGE_FIELD"}, controller_base{"_ControllerNodeBase"},
    SensorNode{"SensorNode"}, CameraNode{"CameraNode"}, RobotNode{"RobotNode"},
    RobotStepNode{"RobotStepNode"}, PolicyNode{"PolicyNode"}, TeleopNode{"TeleopNode"};

// Parameter names, attributes and keywords.
const Name self_{"self"}, config_type{"config_type"},
    observation_contract{"observation_contract"}, action_contract{"action_contract"},
    request_contract{"request_contract"}, action_handler{"action_handler"},
    command_handler{"command_handler"}, handler{"handler"}, input_capacity{"input_capacity"},
    on_configure{"on_configure"}, on_start{"on_start"}, on_stop{"on_stop"},
    on_reset_fault{"on_reset_fault"}, on_shutdown{"on_shutdown"}, observation{"observation"},
    image{"image"}, step{"step"}, payload{"payload"}, response{"response"},
    timestamp_ns{"timestamp_ns"}, payload_contract{"payload_contract"}, capacity{"capacity"},
    overflow{"overflow"}, callback{"callback"}, request{"request"}, kind{"kind"},
    fields{"fields"}, bound{"bound"}, publish{"publish"}, to_payload{"to_payload"},
    from_payload{"from_payload"}, response_contract{"response_contract"},
    declare_stream_output{"declare_stream_output"},
    declare_callback_input{"declare_callback_input"},
    declare_request_server{"declare_request_server"}, sensor_observation{"sensor_observation"},
    robot_step{"robot_step"}, robot_observation{"robot_observation"},
    action_command{"action_command"}, robot_command{"robot_command"}, action{"action"},
    handler_attr{"_handler"}, command_handler_attr{"_command_handler"},
    handle_action{"_handle_action"}, handle_robot_command{"_handle_robot_command"},
    validate_response{"_validate_response"}, STEP_ID_FIELD{"STEP_ID_FIELD"},
    observation_step_id{"observation_step_id"}, takeover_requested{"takeover_requested"},
    DROP_OLDEST{"DROP_OLDEST"}, IMAGE{"IMAGE"}, class_cell{"__class__"};

// The names stand in the order in which construct_base passes its values: the config, then c[0] to
// c[4]. Name and value are paired by position, so a swap here would hand one callback to the
// parameter of another.
const KeywordNames base_keywords{&config_type,  &on_configure,   &on_start,
                                 &on_stop,      &on_reset_fault, &on_shutdown};
// Paired by position with the ten values that controller_init passes to the base constructor:
// args[1], the request contract, args[3], the adapter, args[5] and the five callbacks. Both lists
// have to change together.
const KeywordNames controller_base_keywords{
    &config_type, &request_contract, &action_contract, &handler,        &command_handler,
    &on_configure, &on_start,        &on_stop,         &on_reset_fault, &on_shutdown};
const KeywordNames payload_contract_keyword{&payload_contract};
// Goes with the values after the port name in robot_init: args[3], args[6], DROP_OLDEST, args[4].
// The callback stands last here although action_handler comes before input_capacity among the
// constructor's parameters.
const KeywordNames callback_input_keywords{&payload_contract, &capacity, &overflow, &callback};
// Shared by the action server and the command server; both pass the port name positionally and
// then the request contract, the response contract and the bound handler in this order.
const KeywordNames request_server_keywords{&request, &response, &handler};
// The timestamp precedes the payload, as in the call that publish_on makes.
const KeywordNames publish_keywords{&timestamp_ns, &payload};
const KeywordNames kind_keyword{&kind};
const KeywordNames fields_keyword{&fields};
const KeywordNames bound_keyword{&bound};

// The cell through which a zero-argument super() finds the class that defines the method. The
// constructors carry it because their bodies go through super_method.
const Name* const kMethodFreeVariables[] = {&class_cell};
// Slot 0 is the one request_adapter reads, and controller_init packs a closure of exactly one cell
// to match. Another name here needs another cell there.
const Name* const kAdapterFreeVariables[] = {&handler};

constexpr const char* kConfigType = "type[ConfigT]";
constexpr const char* kContract = "PayloadContract";
constexpr const char* kOnConfigure = "Callable[[ConfigT], None] | None";
constexpr const char* kCallback = "Callable[[], None] | None";

// Parameters left out of a defaults table are required. A sensor node, for instance, can be built
// without callbacks but not without config_type or observation_contract.
const KeywordDefault kLifecycleDefaults[] = {
    default_none(on_configure), default_none(on_start), default_none(on_stop),
    default_none(on_reset_fault), default_none(on_shutdown)};
// Here action_contract is optional too; robot_step_init passes a None on to
// RobotStep.payload_contract as it stands.
const KeywordDefault kRobotStepDefaults[] = {
    default_none(action_contract), default_none(on_configure),   default_none(on_start),
    default_none(on_stop),         default_none(on_reset_fault), default_none(on_shutdown)};
// Without an explicit input_capacity, args[6] is the int 1, and that is what
// declare_callback_input receives as its capacity.
const KeywordDefault kRobotDefaults[] = {
    default_int(input_capacity, 1), default_none(on_configure),   default_none(on_start),
    default_none(on_stop),          default_none(on_reset_fault), default_none(on_shutdown)};

// ---------------------------------------------------------------------------------------------
// Steps the methods share.

// The global `Global` of the function's module, each name remembered where it was last found.
template <const Name& Global>
Ref global(FunctionObject* function) noexcept {
  // A static local of a template exists once per instantiation, so there is one cache for each
  // global name, shared by the functions in this file that read that name.
  static GlobalCache cache;
  return Ref::steal(load_global(namespaces_of(function), Global.get(), cache));
}

Ref attribute(PyObject* owner, const Name& name) noexcept {
  // An ordinary uncached lookup, which may run a property or __getattr__. An empty Ref means that
  // the exception is set, and callers pass it on.
  return Ref::steal(PyObject_GetAttr(owner, name.get()));
}

// container[key], as the subscription operator does it.
PyObject* item(PyObject* container, PyObject* key) noexcept {
  // Dict subclasses and other mappings take the general path, so that an overridden __getitem__ or
  // a __missing__ still has its say.
  if (!PyDict_CheckExact(container)) return PyObject_GetItem(container, key);
  // A plain dict's own lookup (a plain dict has no __missing__), and its KeyError, which holds
  // the key as its one argument.
  PyObject* value = PyDict_GetItemWithError(container, key);
  // The dict lookup gives a borrowed reference while PyObject_GetItem gives a new one; taking a
  // reference here makes both paths return the same kind.
  if (value != nullptr) return Py_NewRef(value);
  // Null has two meanings: the key is absent, or its __hash__ or __eq__ raised. In the second case
  // that exception has to survive and not be replaced by a KeyError.
  if (PyErr_Occurred()) return nullptr;
  // The instance is built first because PyErr_SetObject would spread a tuple over the
  // constructor's arguments: the key ("a", 1) would give KeyError("a", 1) in place of
  // KeyError(("a", 1)).
  Ref error = Ref::steal(PyObject_CallOneArg(PyExc_KeyError, key));
  // If the KeyError could not be made, the exception from that failure is already set, so null is
  // returned with an error either way.
  if (error) PyErr_SetObject(PyExc_KeyError, error.get());
  return nullptr;
}

// cls.<name>, for the class `cls` that a global names.
Ref class_attribute(PyObject* cls, const Name& name, ClassLookupCache& cache) noexcept {
  // The cache belongs to the call site and is passed in, so each place that reads a class
  // attribute remembers its own class and name.
  return Ref::steal(read_class_attribute(cls, name.get(), cache));
}

// cls.<name>(*values), for the class `cls` that a global names. New reference.
template <typename... Values>
PyObject* call_on_class(PyObject* cls, const Name& name, ClassLookupCache& cache,
                        Values... values) noexcept {
  Method method;
  if (method.read_class(cls, name.get(), cache) < 0) return nullptr;
  // Every value goes in as a positional argument, with no keyword names.
  // RobotCommand.payload_contract() gives a count of 0, RobotStep.payload_contract(observation,
  // action) a count of 2.
  return method(sizeof...(Values), nullptr, values...);
}

// The five lifecycle callbacks, in the order the base constructor takes them.
struct Lifecycle {
  // Points into the caller's argument array at five consecutive slots and owns nothing. The offset
  // is the number of parameters before on_configure: SensorNode has self, config_type and
  // observation_contract in slots 0 to 2, so it passes args + 3.
  PyObject* const* callbacks;
};

// super().__init__(config_type=..., on_configure=..., ..., on_shutdown=...); result discarded.
int construct_base(FunctionObject* function, PyObject* self, PyObject* config,
                   Lifecycle lifecycle) noexcept {
  Method init;
  // The method is found through super() of the class that defines the running function, not from
  // the type of self. Starting from type(self) would make a subclass's constructor call itself.
  if (super_method(function, self, names::dunder_init.get(), init) < 0) return -1;
  const auto* c = lifecycle.callbacks;
  // Constructors call this before they declare a port or set an attribute, so the node's base part
  // has been through its own __init__ by the time the declare methods run on self.
  Ref result = Ref::steal(init(0, base_keywords.get(), config, c[0], c[1], c[2], c[3], c[4]));
  return result ? 0 : -1;
}

// self.<attr> = self.declare_stream_output(<port global>, payload_contract=contract), with the
// contract made by `make_contract` after the port name is read.
template <const Name& PortGlobal, bool ContractRunsCode = true, typename MakeContract>
int declare_stream(FunctionObject* function, PyObject* self, const Name& attr,
                   MakeContract make_contract) noexcept {
  // One cache per instantiation, hence per port global and contract maker. It comes into play only
  // when ContractRunsCode is false; the other branch reads a bound method and needs no cache.
  static TypeLookupCache node_cache;
  Method declare;
  // Read as a bound method, or looked up by the call when nothing runs in between: a node being
  // built keeps its attributes where the interpreter put them, with no dict made for a lookup.
  if ((ContractRunsCode ? declare.read(self, declare_stream_output.get())
                        : declare.lookup_for_call(self, declare_stream_output.get(),
                                                  node_cache)) < 0) {
    return -1;
  }
  // Follows the evaluation order of the Python call: the method first, then the port name, then
  // the contract. If several of them would fail, the exception seen is that of the leftmost.
  Ref port_name = global<PortGlobal>(function);
  if (!port_name) return -1;
  // May call Python code, as for the camera and the robot step, or just take a reference to the
  // caller's contract. An empty Ref means the exception is already set.
  Ref contract = make_contract();
  if (!contract) return -1;
  Ref port =
      Ref::steal(declare(1, payload_contract_keyword.get(), port_name.get(), contract.get()));
  if (!port) return -1;
  // The attribute keeps the port reachable for the publish methods, which read it back from self
  // by the same name. The local reference is dropped on return.
  return PyObject_SetAttr(self, attr.get(), port.get());
}

// self.robot_command = self.declare_request_server(ROBOT_COMMAND_PORT,
//     request=RobotCommand.payload_contract(), response=RobotCommand.response_contract(),
//     handler=self._handle_robot_command)
int declare_command_server(FunctionObject* function, PyObject* self) noexcept {
  // Two caches because two different attributes of RobotCommand are read, payload_contract and
  // response_contract; one shared cache would be refilled at each step.
  static ClassLookupCache request_cache, response_cache;
  Method declare;
  // Read as a bound method: a node being built keeps its attributes where the interpreter put
  // them, with no dict made for a lookup.
  if (declare.read(self, declare_request_server.get()) < 0) return -1;
  // The port is named by the module global's present value, so rebinding ROBOT_COMMAND_PORT
  // affects nodes built afterwards and leaves existing ones alone.
  Ref port_name = global<ROBOT_COMMAND_PORT>(function);
  if (!port_name) return -1;
  Ref command_type = global<RobotCommand>(function);
  if (!command_type) return -1;
  Ref request_side =
      Ref::steal(call_on_class(command_type.get(), payload_contract, request_cache));
  if (!request_side) return -1;
  // Read a second time because the Python expression names RobotCommand twice, and
  // payload_contract() has run code in between that could have rebound the global.
  command_type = global<RobotCommand>(function);
  if (!command_type) return -1;
  Ref response_side =
      Ref::steal(call_on_class(command_type.get(), response_contract, response_cache));
  if (!response_side) return -1;
  // Looked up on self, so an override in a subclass is what the server calls. RobotNode and the
  // controller base both define this method, which is why they can share this function.
  Ref bound_handler = attribute(self, handle_robot_command);
  if (!bound_handler) return -1;
  Ref port = Ref::steal(declare(1, request_server_keywords.get(), port_name.get(),
                                request_side.get(), response_side.get(), bound_handler.get()));
  if (!port) return -1;
  // On success self holds the port as robot_command; a failure gives -1 like the earlier steps,
  // with the exception set.
  return PyObject_SetAttr(self, robot_command.get(), port.get());
}

// What one publish method remembers of the types it meets.
struct PublishSite {
  // Two caches for the two lookups of a publish: the port attribute on the node, and `publish` on
  // the port. Each publish method has its own static site, so a sensor node and a camera node do
  // not compete for one entry.
  InstanceLookupCache node;
  InstanceLookupCache port;
};

// port = self.<attr>; return port.publish(timestamp_ns=..., payload=make_payload())
template <typename MakePayload>
PyObject* publish_on(PublishSite& site, PyObject* self, const Name& attr, PyObject* timestamp,
                     MakePayload make_payload) noexcept {
  // Read at each publish and not kept, so a port replaced on the node is used from the next
  // message on.
  Ref port = Ref::steal(read_attribute(self, attr.get(), site.node));
  if (!port) return nullptr;
  Method publish_method;
  // Found before the payload is made, as Python evaluates the callee before its arguments. A node
  // without its port raises AttributeError before the caller's observation, image or step has been
  // touched.
  if (publish_method.lookup(port.get(), publish.get(), site.port) < 0) return nullptr;
  Ref message_payload = make_payload();
  if (!message_payload) return nullptr;
  // Whatever the port returns goes straight back to the caller; the payload stays referenced here
  // until the call is over.
  return publish_method(0, publish_keywords.get(), timestamp, message_payload.get());
}

// ---------------------------------------------------------------------------------------------
// Producer nodes.

// SensorNode.__init__(self, *, config_type, observation_contract, on_configure=None, ...)
PyObject* sensor_init(FunctionObject* function, PyObject* const* args) noexcept {
  // Slots follow kSensorInit: 0 self, 1 config_type, 2 observation_contract, 3 to 7 the lifecycle
  // callbacks.
  PyObject* self = args[0];
  if (construct_base(function, self, args[1], {args + 3}) < 0) return nullptr;
  PyObject* contract = args[2];
  // ContractRunsCode is false because taking a reference to the caller's contract runs no Python
  // code, so nothing can change the class between finding the method and calling it.
  if (declare_stream<SENSOR_OBSERVATION_PORT, false>(function, self, sensor_observation,
                     [&] { return Ref::borrow(contract); }) < 0) {
    return nullptr;
  }
  return none();
}

// Common to the sensor and the robot, whose publish methods have the same parameters: args[0]
// self, args[1] the observation, args[2] the timestamp. They differ in the port attribute and in
// the site they pass.
PyObject* publish_observation_on(PublishSite& site, const Name& port_attr,
                                 PyObject* const* args) noexcept {
  PyObject* observation_value = args[1];
  // The conversion of the observation is deferred through the lambda, so it happens after the port
  // and its method are found. An observation that cannot be copied raises here and nothing is
  // published.
  return publish_on(site, args[0], port_attr, args[2],
                    [&] { return Ref::steal(copy_as_dict(observation_value)); });
}

// SensorNode.publish_observation(self, observation, *, timestamp_ns)
PyObject* sensor_publish_observation(FunctionObject*, PyObject* const* args) noexcept {
  static PublishSite site;
  return publish_observation_on(site, sensor_observation, args);
}

// CameraNode.__init__(self, *, config_type, on_configure=None, ...)
PyObject* camera_init(FunctionObject* function, PyObject* const* args) noexcept {
  PyObject* self = args[0];
  // The camera has no contract parameter, so the callbacks begin at slot 2, right after self and
  // config_type.
  if (construct_base(function, self, args[1], {args + 2}) < 0) return nullptr;
  // PayloadContract(fields={CAMERA_IMAGE_FIELD: FieldContract(kind=ValueKind.IMAGE)})
  auto image_contract = [&]() -> Ref {
    // The names are read from the outside in, as the nested Python expression does: the outer
    // type, the dict key, then the field type and its kind. With several globals missing, the
    // NameError is for the first of these.
    Ref contract_type = global<PayloadContract>(function);
    if (!contract_type) return {};
    Ref field_name = global<CAMERA_IMAGE_FIELD>(function);
    if (!field_name) return {};
    Ref field_type = global<FieldContract>(function);
    if (!field_type) return {};
    Ref kinds = global<ValueKind>(function);
    if (!kinds) return {};
    static ClassLookupCache kind_cache;
    // Reading ValueKind.IMAGE and calling FieldContract may run Python code, which is why this
    // contract uses the default ContractRunsCode of true.
    Ref image_kind = class_attribute(kinds.get(), IMAGE, kind_cache);
    if (!image_kind) return {};
    Ref field = Ref::steal(call(field_type.get(), 0, kind_keyword.get(), image_kind.get()));
    if (!field) return {};
    Ref field_map = Ref::steal(PyDict_New());
    // With the module's initial constants this builds {"image":
    // FieldContract(kind=ValueKind.IMAGE)}. The dict takes its own references, so the local ones
    // may go when the lambda returns.
    if (!field_map || PyDict_SetItem(field_map.get(), field_name.get(), field.get()) < 0) {
      return {};
    }
    return Ref::steal(call(contract_type.get(), 0, fields_keyword.get(), field_map.get()));
  };
  // The attribute `image` and the port name are separate things: the first is fixed here, the
  // second is whatever CAMERA_IMAGE_PORT holds at this moment.
  if (declare_stream<CAMERA_IMAGE_PORT>(function, self, image, image_contract) < 0) {
    return nullptr;
  }
  return none();
}

// CameraNode.publish(self, image, *, timestamp_ns)
PyObject* camera_publish(FunctionObject* function, PyObject* const* args) noexcept {
  static PublishSite site;
  PyObject* image_value = args[1];
  return publish_on(site, args[0], image, args[2], [&]() -> Ref {
    // Looked up for each message, whereas the contract took the field name once at construction.
    // Rebinding CAMERA_IMAGE_FIELD in between would give payloads a key that the declared contract
    // lacks.
    Ref field_name = global<CAMERA_IMAGE_FIELD>(function);
    if (!field_name) return {};
    Ref image_payload = Ref::steal(PyDict_New());
    // The image is stored as it was given; nothing here encodes, copies or checks it. With the
    // initial constant the payload is {"image": image_value}.
    if (!image_payload || PyDict_SetItem(image_payload.get(), field_name.get(), image_value) < 0) {
      return {};
    }
    return image_payload;
  });
}

// RobotStepNode.__init__(self, *, config_type, observation_contract, action_contract=None, ...)
PyObject* robot_step_init(FunctionObject* function, PyObject* const* args) noexcept {
  PyObject* self = args[0];
  // Four parameters come before the callbacks: self, config_type, observation_contract and
  // action_contract, in slots 0 to 3.
  if (construct_base(function, self, args[1], {args + 4}) < 0) return nullptr;
  PyObject* observation_side = args[2];
  // Is None when the caller gave no action contract. No case is made of that here;
  // RobotStep.payload_contract receives both values positionally.
  PyObject* action_side = args[3];
  auto step_contract = [&]() -> Ref {
    static ClassLookupCache contract_cache;
    // Runs inside declare_stream after the port name is read, so RobotStep is looked up at that
    // point and not when the lambda is made.
    Ref step_type = global<RobotStep>(function);
    if (!step_type) return {};
    return Ref::steal(call_on_class(step_type.get(), payload_contract, contract_cache,
                                    observation_side, action_side));
  };
  if (declare_stream<ROBOT_STEP_PORT>(function, self, robot_step, step_contract) < 0) {
    return nullptr;
  }
  return none();
}

// RobotStepNode.publish(self, step, *, timestamp_ns)
PyObject* robot_step_publish(FunctionObject*, PyObject* const* args) noexcept {
  static PublishSite site;
  static TypeLookupCache step_cache;
  PyObject* step_value = args[1];
  return publish_on(site, args[0], robot_step, args[2], [&]() -> Ref {
    Method step_to_payload;
    // The step converts itself. Any object with a to_payload method will do, since its type is not
    // checked here, and an exception from the method ends the publish before the port is called.
    if (step_to_payload.lookup(step_value, to_payload.get(), step_cache, true) < 0) return {};
    return Ref::steal(step_to_payload(0, nullptr));
  });
}

// ---------------------------------------------------------------------------------------------
// Robot node.

// RobotNode.__init__(self, *, config_type, observation_contract, action_contract,
//     action_handler, command_handler, input_capacity=1, on_configure=None, ...)
PyObject* robot_init(FunctionObject* function, PyObject* const* args) noexcept {
  // Slots follow kRobotInit: 1 config_type, 2 observation_contract, 3 action_contract, 4
  // action_handler, 5 command_handler, 6 input_capacity, 7 to 11 the lifecycle callbacks.
  PyObject* self = args[0];
  if (construct_base(function, self, args[1], {args + 7}) < 0) return nullptr;
  // Stored before the command server is declared, because _handle_robot_command reads it from self
  // for each command. A server set up first would have a handler whose attribute does not exist
  // yet.
  if (PyObject_SetAttr(self, command_handler_attr.get(), args[5]) < 0) return nullptr;
  PyObject* observation_side = args[2];
  if (declare_stream<ROBOT_OBSERVATION_PORT, false>(function, self, robot_observation,
                     [&] { return Ref::borrow(observation_side); }) < 0) {
    return nullptr;
  }

  static ClassLookupCache policy_cache;
  Method declare;
  // Read as a bound method: a node being built keeps its attributes where the interpreter put
  // them, with no dict made for a lookup.
  if (declare.read(self, declare_callback_input.get()) < 0) return nullptr;
  Ref port_name = global<ROBOT_ACTION_COMMAND_PORT>(function);
  if (!port_name) return nullptr;
  Ref policies = global<OverflowPolicy>(function);
  if (!policies) return nullptr;
  // Read from the enum-like global by name at construction, after the port name and before the
  // call, which is where the Python argument list has it.
  Ref drop_oldest = class_attribute(policies.get(), DROP_OLDEST, policy_cache);
  if (!drop_oldest) return nullptr;
  // The action handler is given to the port itself as the callback and is not kept on the node,
  // unlike the command handler, which is reached through a method of self.
  Ref port = Ref::steal(declare(1, callback_input_keywords.get(), port_name.get(), args[3],
                                args[6], drop_oldest.get(), args[4]));
  // The test for null comes first, so SetAttr never sees a missing port; there it would mean
  // deleting the attribute. In both failures the exception is already set.
  if (!port || PyObject_SetAttr(self, action_command.get(), port.get()) < 0) return nullptr;

  // The last step of the constructor. If it fails, the attributes set so far stay on self, but the
  // caller of the class gets the exception and no node.
  if (declare_command_server(function, self) < 0) return nullptr;
  return none();
}

// RobotNode.publish_observation(self, observation, *, timestamp_ns)
PyObject* robot_publish_observation(FunctionObject*, PyObject* const* args) noexcept {
  // Separate from the sensor's site: the attribute here is robot_observation, and a shared cache
  // would have to serve two names.
  static PublishSite site;
  return publish_observation_on(site, robot_observation, args);
}

// _handle_robot_command(self, payload): the typed command goes to the command handler, and
// every command is answered with a new empty payload.
PyObject* handle_robot_command_body(FunctionObject* function, PyObject* const* args) noexcept {
  static InstanceLookupCache node_cache;
  // Read before the payload is decoded, as in
  // self._command_handler(RobotCommand.from_payload(payload)). Since it is read per command,
  // assigning a new handler to the attribute works from the next command on.
  Ref command_callback =
      Ref::steal(read_attribute(args[0], command_handler_attr.get(), node_cache));
  if (!command_callback) return nullptr;
  static ClassLookupCache command_cache;
  Ref command_type = global<RobotCommand>(function);
  if (!command_type) return nullptr;
  // A payload that from_payload refuses raises here, and the command handler is not called.
  Ref command =
      Ref::steal(call_on_class(command_type.get(), from_payload, command_cache, args[1]));
  if (!command) return nullptr;
  // The handler's return value is dropped, so it cannot alter the reply. An exception from it does
  // matter: it passes out in place of the empty payload.
  Ref ignored = Ref::steal(call_positional(command_callback.get(), command.get()));
  if (!ignored) return nullptr;
  // A fresh dict per command, so that a caller who changes one reply cannot affect the next.
  return PyDict_New();
}

// ---------------------------------------------------------------------------------------------
// Controller nodes.

// _ControllerNodeBase.__init__(self, *, config_type, request_contract, action_contract,
//     handler, command_handler, on_configure=None, ...)
PyObject* controller_base_init(FunctionObject* function, PyObject* const* args) noexcept {
  // Slots follow kControllerBaseInit: 1 config_type, 2 request_contract, 3 action_contract, 4
  // handler, 5 command_handler, 6 to 10 the lifecycle callbacks.
  PyObject* self = args[0];
  if (construct_base(function, self, args[1], {args + 6}) < 0) return nullptr;
  // Has to be on self before the action server exists, since _handle_action fetches it from there
  // for each request.
  if (PyObject_SetAttr(self, handler_attr.get(), args[4]) < 0) return nullptr;

  static ClassLookupCache response_cache;
  Method declare;
  // Read as a bound method: a node being built keeps its attributes where the interpreter put
  // them, with no dict made for a lookup.
  if (declare.read(self, declare_request_server.get()) < 0) return nullptr;
  Ref port_name = global<CONTROLLER_ACTION_PORT>(function);
  if (!port_name) return nullptr;
  Ref response_type = global<ActionResponse>(function);
  if (!response_type) return nullptr;
  // The two sides are treated differently: request_contract is used as given, while
  // action_contract is first turned into a response contract by ActionResponse.payload_contract.
  Ref response_side = Ref::steal(
      call_on_class(response_type.get(), payload_contract, response_cache, args[3]));
  if (!response_side) return nullptr;
  // A lookup on self, so a subclass that overrides _handle_action has its version bound into the
  // port.
  Ref bound_handler = attribute(self, handle_action);
  if (!bound_handler) return nullptr;
  Ref port = Ref::steal(declare(1, request_server_keywords.get(), port_name.get(), args[2],
                                response_side.get(), bound_handler.get()));
  if (!port || PyObject_SetAttr(self, action.get(), port.get()) < 0) return nullptr;

  // Comes after the action port but before declare_command_server, for the same reason as in
  // RobotNode: the handler of that server reads this attribute.
  if (PyObject_SetAttr(self, command_handler_attr.get(), args[5]) < 0) return nullptr;
  if (declare_command_server(function, self) < 0) return nullptr;
  return none();
}

// ValueError("controller response observation_step_id does not match request: expected
// {step_id}, received {reply.observation_step_id}"), the reply's id read afresh.
void raise_step_mismatch(PyObject* request_step_id, PyObject* reply) noexcept {
  // Formats as an f-string field without a format spec does. The result is a str, which the %U
  // conversions below require.
  Ref expected = Ref::steal(PyObject_Format(request_step_id, nullptr));
  if (!expected) return;
  // This second read can run code and can fail. The exception then raised takes the place of the
  // ValueError; the caller returns null in either case, so no path may leave here without an
  // exception set.
  Ref reply_step_id = attribute(reply, observation_step_id);
  if (!reply_step_id) return;
  Ref received = Ref::steal(PyObject_Format(reply_step_id.get(), nullptr));
  if (!received) return;
  Ref message = Ref::steal(PyUnicode_FromFormat(
      "controller response observation_step_id does not match request: expected %U, "
      "received %U",
      expected.get(), received.get()));
  // If the text could not be built, the exception from that failure remains set instead.
  if (message) PyErr_SetObject(PyExc_ValueError, message.get());
}

// _ControllerNodeBase._handle_action(self, payload): handler, step-id check, reply hook, and
// the reply's payload.
PyObject* handle_action_body(FunctionObject* function, PyObject* const* args) noexcept {
  PyObject* self = args[0];
  PyObject* request_payload = args[1];
  static InstanceLookupCache node_cache;
  Ref action_callback = Ref::steal(read_attribute(self, handler_attr.get(), node_cache));
  if (!action_callback) return nullptr;
  // The handler gets the raw payload. For PolicyNode and TeleopNode it is the adapter, which
  // builds the typed request and calls the user's handler with it.
  Ref reply = Ref::steal(call_positional(action_callback.get(), request_payload));
  if (!reply) return nullptr;

  static ClassLookupCache field_cache;
  static TypeLookupCache reply_cache, to_payload_cache;
  static InstanceLookupCache validate_cache;
  // The key comes from ObservationStep for both controller kinds, so a teleop request needs that
  // field in its payload as well. A payload without it gives a KeyError, and only after the
  // handler has run.
  Ref step_type = global<ObservationStep>(function);
  if (!step_type) return nullptr;
  Ref field_name = class_attribute(step_type.get(), STEP_ID_FIELD, field_cache);
  if (!field_name) return nullptr;
  Ref request_step_id = Ref::steal(item(request_payload, field_name.get()));
  if (!request_step_id) return nullptr;
  // The reply is known to the code just by its attributes: it needs observation_step_id here and
  // to_payload below, and its type is not checked.
  Ref reply_step_id =
      Ref::steal(read_attribute(reply.get(), observation_step_id.get(), reply_cache, true));
  if (!reply_step_id) return nullptr;
  int mismatch;
  // Bools and other int subclasses fail the exact test and take the general path. For two separate
  // objects with the value 7 the comparison gives 0 and the reply passes; 7 against 8 gives 1 and
  // is refused.
  if (PyLong_CheckExact(reply_step_id.get()) && PyLong_CheckExact(request_step_id.get())) {
    // Two exact ints: `!=` compares their values, runs no code and cannot fail, and the same
    // object is equal to itself.
    mismatch = reply_step_id.get() != request_step_id.get() &&
               PyObject_RichCompareBool(reply_step_id.get(), request_step_id.get(), Py_NE);
  } else {
    // `!=` may return any object, so its truth is taken separately. PyObject_RichCompareBool would
    // treat an object as equal to itself without asking; here the same NaN on both sides counts as
    // a mismatch, as it does in Python.
    Ref differs =
        Ref::steal(PyObject_RichCompare(reply_step_id.get(), request_step_id.get(), Py_NE));
    if (!differs) return nullptr;
    mismatch = PyObject_IsTrue(differs.get());
  }
  // Has to precede the plain truth test: -1 means that the comparison or the truth test raised,
  // and as a nonzero int it would otherwise pass for a mismatch.
  if (mismatch < 0) return nullptr;
  if (mismatch) {
    raise_step_mismatch(request_step_id.get(), reply.get());
    return nullptr;
  }

  Method validate;
  // Looked up on self so that PolicyNode's override is found in place of the accepting base
  // version. The hook sees only replies whose step id matched.
  if (validate.lookup(self, validate_response.get(), validate_cache) < 0) return nullptr;
  // The result is discarded; a hook refuses a reply by raising, and returning False has no effect.
  Ref ignored = Ref::steal(validate(1, nullptr, reply.get()));
  if (!ignored) return nullptr;
  Method reply_to_payload;
  // Comes after both checks, so a refused reply is never converted. The converted payload is
  // returned as it is.
  if (reply_to_payload.lookup(reply.get(), to_payload.get(), to_payload_cache, true) < 0) {
    return nullptr;
  }
  return reply_to_payload(0, nullptr);
}

// _ControllerNodeBase._validate_response(self, response): accepts every reply.
PyObject* validate_response_accept(FunctionObject*, PyObject* const*) noexcept { return none(); }

// PolicyNode._validate_response(self, response): the takeover refusal.
PyObject* validate_response_no_takeover(FunctionObject*, PyObject* const* args) noexcept {
  static TypeLookupCache reply_cache;
  // args[1] is the reply. A reply without the attribute raises AttributeError and is not taken to
  // mean that no takeover was requested.
  Ref requested =
      Ref::steal(read_attribute(args[1], takeover_requested.get(), reply_cache, true));
  if (!requested) return nullptr;
  // Any true value refuses the reply, not just True: 1 or a non-empty string does so too. A
  // failing __bool__ gives -1, and its own exception passes out.
  int truth = PyObject_IsTrue(requested.get());
  if (truth < 0) return nullptr;
  if (truth) {
    PyErr_SetString(PyExc_ValueError, "PolicyNode cannot request teleop takeover");
    return nullptr;
  }
  return none();
}

// The request adapters: `lambda payload: handler(<Request>.from_payload(payload))`.
template <const Name& RequestType>
PyObject* request_adapter(FunctionObject* function, PyObject* const* args) noexcept {
  // Slot 0 is the single free variable, `handler`. A cell can be emptied from Python through
  // __closure__, and the function then raises the NameError that a Python lambda would.
  Ref typed_handler = Ref::borrow(closure_cell_contents(function, 0));
  if (!typed_handler) {
    PyErr_SetString(PyExc_NameError,
                    "cannot access free variable 'handler' where it is not associated with a "
                    "value in enclosing scope");
    return nullptr;
  }
  static ClassLookupCache request_cache;
  Ref request_type = global<RequestType>(function);
  if (!request_type) return nullptr;
  // If the payload cannot be turned into the request type, the exception goes up through
  // _handle_action and the user's handler is not called.
  Ref typed_request =
      Ref::steal(call_on_class(request_type.get(), from_payload, request_cache, args[0]));
  if (!typed_request) return nullptr;
  // The handler's result becomes the reply that handle_action_body compares and converts.
  return call_positional(typed_handler.get(), typed_request.get());
}

// There is no self: the adapter is stored as an instance attribute, and functions found on the
// instance are not bound. Its args[0] is therefore the payload.
const Parameter kAdapterParameters[] = {{&payload, nullptr}};

// A lambda's names are constants of its code, shared by every function made from it.
const Name lambda_name{"<lambda>"},
    policy_adapter_qualname{"PolicyNode.__init__.<locals>.<lambda>"},
    teleop_adapter_qualname{"TeleopNode.__init__.<locals>.<lambda>"};

// The two definitions differ in the request type and the qualified name; `qualname` must refer to
// a Name with static lifetime, because the definition keeps its address and its text.
template <const Name& RequestType>
FunctionDef adapter_def(const Name& qualname) noexcept {
  return {.name = lambda_name.text(),
          .qualname = qualname.text(),
          .doc = nullptr,
          .parameters = kAdapterParameters,
          .positional_count = 1,
          .keyword_defaults = {},
          .return_annotation = nullptr,
          .free_variables = kAdapterFreeVariables,
          .kind = FunctionKind::lambda,
          .body = request_adapter<RequestType>,
          .shared_name = &lambda_name,
          .shared_qualname = &qualname};
}

// Defined after the names above, so made after them.
const FunctionDef kPolicyAdapter = adapter_def<ObservationStep>(policy_adapter_qualname);
// controller_init takes this definition by reference as a template argument, so it relies on the
// object's address and not on its value at compile time.
const FunctionDef kTeleopAdapter = adapter_def<TeleopRequest>(teleop_adapter_qualname);

// PolicyNode.__init__ and TeleopNode.__init__(self, *, config_type, observation_contract,
//     action_contract, handler, command_handler, on_configure=None, ...): adapt the typed
// handler and hand everything to the controller base.
template <const Name& RequestType, const FunctionDef& Adapter>
PyObject* controller_init(FunctionObject* function, PyObject* const* args) noexcept {
  // Slots follow kPolicyInit and kTeleopInit, which share one layout: 2 observation_contract, 3
  // action_contract, 4 handler, 5 command_handler, 6 to 10 the lifecycle callbacks. A parameter
  // added to one table would break the other constructor.
  PyObject* self = args[0];
  Method base_init;
  // Resolved before the arguments are built, as in a Python super().__init__(...) call.
  // construct_base cannot serve here because it passes just the config and the callbacks.
  if (super_method(function, self, names::dunder_init.get(), base_init) < 0) return nullptr;
  static ClassLookupCache contract_cache;
  Ref request_type = global<RequestType>(function);
  if (!request_type) return nullptr;
  // Turns the observation contract into the full request contract of the kind:
  // ObservationStep.payload_contract(...) for a policy, TeleopRequest.payload_contract(...) for
  // teleop.
  Ref request_side =
      Ref::steal(call_on_class(request_type.get(), payload_contract, contract_cache, args[2]));
  if (!request_side) return nullptr;

  // The cell keeps the user's handler alive for as long as the adapter lives. It is new for each
  // node, so two nodes of one class keep their handlers apart.
  Ref cell = Ref::steal(PyCell_New(args[4]));
  if (!cell) return nullptr;
  Ref closure = Ref::steal(PyTuple_Pack(1, cell.get()));
  if (!closure) return nullptr;
  // The lambda's module is the module's __name__ now, as a source function's is.
  Ref module_name = Ref::steal(dict_item(function->globals, names::dunder_name.get()));
  // An empty result without an exception just means that the globals have no __name__. Null is
  // then passed on to make_nested_function, and construction continues.
  if (!module_name && PyErr_Occurred()) return nullptr;
  Ref adapter = Ref::steal(
      make_nested_function(Adapter, function, module_name.get(), closure.get()));
  if (!adapter) return nullptr;

  const auto* c = args + 6;
  // The base receives the adapter as its handler, stores it as _handler and later calls it with
  // the raw payload. The user's own handler is reachable only through the adapter's cell.
  Ref ignored =
      Ref::steal(base_init(0, controller_base_keywords.get(), args[1], request_side.get(), args[3],
                           adapter.get(), args[5], c[0], c[1], c[2], c[3], c[4]));
  if (!ignored) return nullptr;
  return none();
}

// ---------------------------------------------------------------------------------------------
// The functions, as their `def` statements write them.

// The five lifecycle callbacks that every constructor ends with.
#define VESK_LIFECYCLE_PARAMETERS                                                   \
  {&on_configure, kOnConfigure}, {&on_start, kCallback}, {&on_stop, kCallback},     \
      {&on_reset_fault, kCallback}, {&on_shutdown, kCallback}

// The position in this table is the index in args that the body uses. A parameter inserted before
// the callbacks moves them, so the args + 3 in sensor_init would have to move as well.
const Parameter kSensorInit[] = {{&self_, nullptr},
                                 {&config_type, kConfigType},
                                 {&observation_contract, kContract},
                                 VESK_LIFECYCLE_PARAMETERS};
const Parameter kCameraInit[] = {
    {&self_, nullptr}, {&config_type, kConfigType}, VESK_LIFECYCLE_PARAMETERS};
const Parameter kRobotStepInit[] = {{&self_, nullptr},
                                    {&config_type, kConfigType},
                                    {&observation_contract, kContract},
                                    {&action_contract, "PayloadContract | None"},
                                    VESK_LIFECYCLE_PARAMETERS};
// Twelve parameters, with the callbacks from index 7. They are keyword-only after self, so callers
// do not depend on the order, but robot_init does.
const Parameter kRobotInit[] = {{&self_, nullptr},
                                {&config_type, kConfigType},
                                {&observation_contract, kContract},
                                {&action_contract, kContract},
                                {&action_handler, "ActionCommandHandler"},
                                {&command_handler, "RobotCommandHandler"},
                                {&input_capacity, "int"},
                                VESK_LIFECYCLE_PARAMETERS};
// The handler is annotated as taking a Payload here, while the policy and teleop tables name typed
// handlers; the request adapters bridge the two.
const Parameter kControllerBaseInit[] = {{&self_, nullptr},
                                         {&config_type, kConfigType},
                                         {&request_contract, kContract},
                                         {&action_contract, kContract},
                                         {&handler, "Callable[[Payload], ActionResponse]"},
                                         {&command_handler, "RobotCommandHandler"},
                                         VESK_LIFECYCLE_PARAMETERS};
const Parameter kPolicyInit[] = {{&self_, nullptr},
                                 {&config_type, kConfigType},
                                 {&observation_contract, kContract},
                                 {&action_contract, kContract},
                                 {&handler, "PolicyHandler"},
                                 {&command_handler, "RobotCommandHandler"},
                                 VESK_LIFECYCLE_PARAMETERS};
const Parameter kTeleopInit[] = {{&self_, nullptr},
                                 {&config_type, kConfigType},
                                 {&observation_contract, kContract},
                                 {&action_contract, kContract},
                                 {&handler, "TeleopHandler"},
                                 {&command_handler, "RobotCommandHandler"},
                                 VESK_LIFECYCLE_PARAMETERS};
#undef VESK_LIFECYCLE_PARAMETERS

// The timestamp is at index 2, beyond the positional count of 2 that `method` sets, so it has to
// be given by keyword.
const Parameter kPublishObservation[] = {
    {&self_, nullptr}, {&observation, "Mapping[str, Value]"}, {&timestamp_ns, "int"}};
const Parameter kPublishImage[] = {
    {&self_, nullptr}, {&image, "ImageValue"}, {&timestamp_ns, "int"}};
const Parameter kPublishStep[] = {{&self_, nullptr}, {&step, "RobotStep"}, {&timestamp_ns, "int"}};
// Serves the action handler and both command handlers, which take the raw payload as args[1].
const Parameter kPayloadHandler[] = {{&self_, nullptr}, {&payload, "Payload"}};
const Parameter kValidateResponse[] = {{&self_, nullptr}, {&response, "ActionResponse"}};

// A constructor: `self`, then keyword-only parameters; returns None; no documentation.
constexpr FunctionDef constructor(const char* qualname, std::span<const Parameter> parameters,
                                   std::span<const KeywordDefault> defaults, NativeBody body) {
  // A positional count of 1 leaves self as the only positional parameter: SensorNode(SomeConfig)
  // is a TypeError, SensorNode(config_type=SomeConfig, ...) is accepted.
  return {.name = "__init__",
          .qualname = qualname,
          .doc = nullptr,
          .parameters = parameters,
          .positional_count = 1,
          .keyword_defaults = defaults,
          .return_annotation = "None",
          .free_variables = kMethodFreeVariables,
          .kind = FunctionKind::method,
          .body = body};
}

// A method of `self` and one positional-or-keyword parameter, and whatever keyword-only ones
// follow.
constexpr FunctionDef method(const char* name, const char* qualname, const char* doc,
                              std::span<const Parameter> parameters,
                              const char* return_annotation, NativeBody body) {
  // No free variables, because none of the bodies defined through this helper uses super(). A body
  // that did would need the __class__ cell that `constructor` supplies.
  return {.name = name,
          .qualname = qualname,
          .doc = doc,
          .parameters = parameters,
          .positional_count = 2,
          .keyword_defaults = {},
          .return_annotation = return_annotation,
          .free_variables = {},
          .kind = FunctionKind::method,
          .body = body};
}

const FunctionDef kSensorNodeInit =
    constructor("SensorNode.__init__", kSensorInit, kLifecycleDefaults, sensor_init);
const FunctionDef kSensorNodePublish = method(
    "publish_observation", "SensorNode.publish_observation",
    "Publish one sensor observation at its capture timestamp.", kPublishObservation, "Message",
    sensor_publish_observation);

const FunctionDef kCameraNodeInit =
    constructor("CameraNode.__init__", kCameraInit, kLifecycleDefaults, camera_init);
const FunctionDef kCameraNodePublish =
    method("publish", "CameraNode.publish", "Publish one encoded image at its capture timestamp.",
           kPublishImage, "Message", camera_publish);

const FunctionDef kRobotNodeInit =
    constructor("RobotNode.__init__", kRobotInit, kRobotDefaults, robot_init);
const FunctionDef kRobotNodePublish = method(
    "publish_observation", "RobotNode.publish_observation",
    "Publish one robot observation at its capture timestamp.", kPublishObservation, "Message",
    robot_publish_observation);
// Has the same native body as the controller base's method. The two classes share no facade base,
// so each lists the function under its own qualified name.
const FunctionDef kRobotNodeHandleCommand =
    method("_handle_robot_command", "RobotNode._handle_robot_command", nullptr, kPayloadHandler,
           "Payload", handle_robot_command_body);

const FunctionDef kRobotStepNodeInit =
    constructor("RobotStepNode.__init__", kRobotStepInit, kRobotStepDefaults, robot_step_init);
const FunctionDef kRobotStepNodePublish = method(
    "publish", "RobotStepNode.publish",
    "Publish one anchor step while preserving the caller's capture timestamp.", kPublishStep,
    "Message", robot_step_publish);

const FunctionDef kControllerInit = constructor(
    "_ControllerNodeBase.__init__", kControllerBaseInit, kLifecycleDefaults, controller_base_init);
const FunctionDef kControllerHandleCommand =
    method("_handle_robot_command", "_ControllerNodeBase._handle_robot_command", nullptr,
           kPayloadHandler, "Payload", handle_robot_command_body);
const FunctionDef kControllerHandleAction =
    method("_handle_action", "_ControllerNodeBase._handle_action", nullptr, kPayloadHandler,
           "Payload", handle_action_body);
// The default hook. TeleopNode inherits it and so lets replies with a takeover request through,
// while PolicyNode replaces it.
const FunctionDef kControllerValidate =
    method("_validate_response", "_ControllerNodeBase._validate_response", nullptr,
           kValidateResponse, "None", validate_response_accept);

const FunctionDef kPolicyNodeInit =
    constructor("PolicyNode.__init__", kPolicyInit, kLifecycleDefaults,
                controller_init<ObservationStep, kPolicyAdapter>);
const FunctionDef kPolicyNodeValidate =
    method("_validate_response", "PolicyNode._validate_response", nullptr, kValidateResponse,
           "None", validate_response_no_takeover);

const FunctionDef kTeleopNodeInit =
    constructor("TeleopNode.__init__", kTeleopInit, kLifecycleDefaults,
                controller_init<TeleopRequest, kTeleopAdapter>);

// ---------------------------------------------------------------------------------------------
// The class statements.

const SubscriptedBase kNodeBases[] = {{&Node, &ConfigT}, {&Generic, &ConfigT}};
// Names _ControllerNodeBase as a module global, so that class has to be bound before a statement
// with these bases runs.
const SubscriptedBase kControllerBases[] = {{&controller_base, &ConfigT}, {&Generic, &ConfigT}};

const FunctionDef* const kSensorMethods[] = {&kSensorNodeInit, &kSensorNodePublish};
const FunctionDef* const kCameraMethods[] = {&kCameraNodeInit, &kCameraNodePublish};
const FunctionDef* const kRobotMethods[] = {&kRobotNodeInit, &kRobotNodePublish,
                                             &kRobotNodeHandleCommand};
const FunctionDef* const kRobotStepMethods[] = {&kRobotStepNodeInit, &kRobotStepNodePublish};
const FunctionDef* const kControllerMethods[] = {&kControllerInit, &kControllerHandleCommand,
                                                  &kControllerHandleAction, &kControllerValidate};
const FunctionDef* const kPolicyMethods[] = {&kPolicyNodeInit, &kPolicyNodeValidate};
// Only the constructor differs from the base; both request handlers and the accepting reply hook
// are inherited.
const FunctionDef* const kTeleopMethods[] = {&kTeleopNodeInit};

// The table is run from top to bottom. _ControllerNodeBase must stay ahead of PolicyNode and
// TeleopNode, whose base lists look it up by name.
const ClassDef kClasses[] = {
    {&SensorNode, "External ``vesk.sensor@1`` producer with one typed observation output.",
     kNodeBases, kSensorMethods},
    {&CameraNode, "External ``vesk.camera@1`` producer using the standard image output.",
     kNodeBases, kCameraMethods},
    {&RobotNode, "External ``vesk.robot@1`` endpoint for observation, action, and commands.",
     kNodeBases, kRobotMethods},
    {&RobotStepNode, "External ``vesk.robot-step@1`` producer with an explicit wire contract.",
     kNodeBases, kRobotStepMethods},
    {&controller_base, "Shared action and command Request Servers for typed controller facades.",
     kNodeBases, kControllerMethods},
    {&PolicyNode, "External ``vesk.policy@1`` action provider with a required command server.",
     kControllerBases, kPolicyMethods},
    {&TeleopNode, "External ``vesk.teleop@1`` action provider with a required command server.",
     kControllerBases, kTeleopMethods},
};

// ---------------------------------------------------------------------------------------------
// The module body.

constexpr const char* kFutureNames[] = {"annotations"};
// Callable is needed while the body runs, for the handler aliases; Mapping appears just in the
// annotation text of publish_observation.
constexpr const char* kAbcNames[] = {"Callable", "Mapping"};
constexpr const char* kTypingNames[] = {"Generic", "TypeVar"};
// Import puts these into the module's globals, where the native methods look them up by name at
// each use. Dropping one such as FieldContract would let the module load and fail later, with a
// NameError on building a CameraNode.
constexpr const char* kRuntimeNames[] = {
    "ActionResponse", "CallbackInputPort", "FieldContract",   "ImageValue",
    "Node",           "ObservationStep",   "OverflowPolicy",  "PayloadContract",
    "ReceivedMessage", "RequestServerPort", "RobotCommand",   "RobotStep",
    "StreamOutputPort", "TeleopRequest",   "ValueKind",
};
// Here these names occur in annotation text such as "Mapping[str, Value]"; binding them in the
// module lets such text be resolved against its globals.
constexpr const char* kMessageNames[] = {"Message", "Payload", "Value"};
constexpr const char* kPydanticNames[] = {"BaseModel"};


// ConfigT = TypeVar("ConfigT", bound=BaseModel)
int define_config_type(const Namespaces& scope) noexcept {
  // Plain lookups without a cache, as this runs once per execution of the module body. TypeVar and
  // BaseModel must have been imported by then.
  Ref type_var = Ref::steal(load_global(scope, TypeVar.get()));
  if (!type_var) return -1;
  Ref base_model = Ref::steal(load_global(scope, BaseModel.get()));
  if (!base_model) return -1;
  // One positional argument, the name "ConfigT", followed by bound=BaseModel. The same Name also
  // serves as the key under which the result is bound.
  Ref config = Ref::steal(
      call(type_var.get(), 1, bound_keyword.get(), ConfigT.get(), base_model.get()));
  if (!config) return -1;
  // Has to happen before the class statements, whose bases are subscripted with this variable, as
  // in Node[ConfigT].
  return PyDict_SetItem(scope.globals, ConfigT.get(), config.get());
}

// Types are held as global names and resolved when the alias is made, since the Python objects do
// not exist yet when this table is initialised.
struct HandlerAlias {
  const char* name;
  const Name* argument;
  const Name* result;  // nullptr: None
};

// The first two handlers answer with an ActionResponse. The other two are declared to return None,
// in line with handle_robot_command_body, which drops the result.
const HandlerAlias kHandlerAliases[] = {
    {"PolicyHandler", &ObservationStep, &ActionResponse},
    {"TeleopHandler", &TeleopRequest, &ActionResponse},
    {"ActionCommandHandler", &ReceivedMessage, nullptr},
    {"RobotCommandHandler", &RobotCommand, nullptr},
};

// <alias> = Callable[[<argument>], <result>]
int define_handler_alias(const Namespaces& scope, const HandlerAlias& alias) noexcept {
  Ref callable = Ref::steal(load_global(scope, Callable.get()));
  if (!callable) return -1;
  Ref argument = Ref::steal(load_global(scope, alias.argument->get()));
  if (!argument) return -1;
  // A null name stands for None, which is not a global and so needs no lookup that could fail.
  Ref result = alias.result ? Ref::steal(load_global(scope, alias.result->get()))
                            : Ref::borrow(Py_None);
  if (!result) return -1;
  Ref arguments = Ref::steal(PyList_New(1));
  if (!arguments) return -1;
  // PyList_SET_ITEM takes over the reference, so it is released from the Ref. With get() in its
  // place, the list and the Ref would both drop the same reference.
  PyList_SET_ITEM(arguments.get(), 0, argument.release());
  // Callable[[X], Y] subscripts with the pair ([X], Y). For PolicyHandler that is
  // ([ObservationStep], ActionResponse), and for RobotCommandHandler ([RobotCommand], None).
  Ref signature = Ref::steal(PyTuple_Pack(2, arguments.get(), result.get()));
  if (!signature) return -1;
  Ref subscripted = Ref::steal(PyObject_GetItem(callable.get(), signature.get()));
  if (!subscripted) return -1;
  // The alias is bound under the name that the parameter tables use in their annotation text, such
  // as "PolicyHandler" in kPolicyInit.
  return PyDict_SetItemString(scope.globals, alias.name, subscripted.get());
}

// `name` is the module global to bind, `value` the text it gets. The native methods refer to the
// global and do not read this table.
struct StandardName {
  const char* name;
  const char* value;
};

// Changing a value renames the declared port or field, not the attribute on the node:
// declare_stream sets that from its own Name. The two "image" entries are independent, one naming
// the camera's port and the other the key in its payload.
const StandardName kStandardNames[] = {
    {"ROBOT_STEP_PORT", "robot_step"},
    {"CONTROLLER_ACTION_PORT", "action"},
    {"ROBOT_OBSERVATION_PORT", "robot_observation"},
    {"ROBOT_ACTION_COMMAND_PORT", "action_command"},
    {"ROBOT_COMMAND_PORT", "robot_command"},
    {"SENSOR_OBSERVATION_PORT", "sensor_observation"},
    {"CAMERA_IMAGE_PORT", "image"},
    {"CAMERA_IMAGE_FIELD", "image"},
};

}  // namespace

namespace bodies {

// The steps depend on one another from left to right: define_config_type needs TypeVar and
// BaseModel from the imports before it. The first failure skips the rest and returns -1, leaving
// the names bound so far in the globals.
int facade(const Namespaces& scope) noexcept {
  if (bind_doc(scope.globals, "High-level Node facades for standard Ostrel ports.") < 0 ||
      import_names(scope, "__future__", kFutureNames) < 0 ||
      import_names(scope, "collections.abc", kAbcNames) < 0 ||
      import_names(scope, "typing", kTypingNames) < 0 ||
      import_names(scope, "vesk_node", kRuntimeNames) < 0 ||
      import_names(scope, "vesk_node.message", kMessageNames) < 0 ||
      import_names(scope, "pydantic", kPydanticNames) < 0 || define_config_type(scope) < 0) {
    return -1;
  }
  // Needs Callable and the request and response types from the imports, so it cannot move ahead of
  // them.
  for (const HandlerAlias& alias : kHandlerAliases) {
    if (define_handler_alias(scope, alias) < 0) return -1;
  }
  // Methods read these constants when they run, so they have to be bound before the first node is
  // built, not before the classes are made.
  for (const StandardName& standard : kStandardNames) {
    if (bind_text(scope.globals, standard.name, standard.value) < 0) return -1;
  }
  // By now Node, Generic and ConfigT are bound, which the base lists need. The loop stops at the
  // first class that fails, so later classes never run without an earlier one they derive from.
  for (const ClassDef& statement : kClasses) {
    if (class_statement(scope, statement) < 0) return -1;
  }
  // Uses the same facade_exports that the package header joins into node_exports, so a name added
  // there appears in both export lists.
  return bind_export_list(scope.globals, facade_exports);
}

}  // namespace bodies

}  // namespace vesk
